// The table's columns as the user arranged them: order, hidden fields and widths, each written to
// its local-storage entry as it changes.
import { useCallback, useMemo, useState } from "react";

import {
  columnWidth, COLUMNS, ORDER_KEY, readOrder, readVisibility, readWidths, VISIBILITY_KEY, WIDTHS_KEY, writeJson, type ColumnField,
} from "@/features/connections/api/columns";

export function useTableColumns() {
  const [order, setOrder] = useState(readOrder);
  const [hidden, setHidden] = useState(readVisibility);
  const [stored, setStored] = useState(readWidths);

  // The same objects while nothing changed: the table's header and rows are memoised on them.
  const widths = useMemo(() => Object.fromEntries(COLUMNS.map((c) => [c.field, columnWidth(c.field, stored[c.field])])) as Record<ColumnField, number>, [stored]);
  const shown = useMemo(() => order.filter((f) => hidden[f] !== false), [order, hidden]);

  const toggle = useCallback((field: ColumnField, visible: boolean) => {
    setHidden((h) => {
      const next = { ...h };
      if (visible) delete next[field];
      else next[field] = false;
      // Never no column at all.
      if (COLUMNS.every((c) => next[c.field] === false)) return h;
      writeJson(VISIBILITY_KEY, next);
      return next;
    });
  }, []);
  const move = useCallback((from: number, to: number) => {
    setOrder((o) => {
      const next = [...o];
      const [f] = next.splice(from, 1);
      next.splice(to, 0, f);
      writeJson(ORDER_KEY, next);
      return next;
    });
  }, []);
  const resize = useCallback((field: ColumnField, width: number) => {
    setStored((w) => {
      const next = { ...w, [field]: width };
      writeJson(WIDTHS_KEY, next);
      return next;
    });
  }, []);
  const reset = useCallback(() => {
    const fields = COLUMNS.map((c) => c.field);
    setOrder(fields);
    setHidden({});
    setStored({});
    writeJson(ORDER_KEY, fields);
    writeJson(VISIBILITY_KEY, {});
    writeJson(WIDTHS_KEY, {});
  }, []);

  return { order, hidden, widths, shown, toggle, move, resize, reset };
}

// The connections table: the stored columns with their widths and resize handles, a sticky header
// whose clicks sort, and only the rows in view (plus six each side) drawn.
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type CSSProperties } from "react";
import { Box, GlobalStyles } from "@mui/material";
import { useTranslation } from "react-i18next";

import { cellText, columnOf, sortByColumn, type ColumnField, type ColumnSort } from "@/features/connections/api/columns";
import type { ConnectionEntry, ConnectionTextCache } from "@/features/connections/api/connection-texts";
import { TABLE_ROW_HEIGHT, tableWindow } from "@/features/connections/api/list-rows";
import { RelativeTime } from "@/features/connections/components/RelativeTime";
import type { ConnectionRow } from "@/services/connections-store";

export interface TableProps {
  rows: readonly ConnectionRow[];
  texts: ConnectionTextCache;
  columns: ColumnField[];
  widths: Record<ColumnField, number>;
  sort: ColumnSort | null;
  onSort: (field: ColumnField) => void;
  onResize: (field: ColumnField, width: number) => void;
  onOpen: (row: ConnectionRow) => void;
}

// Rows and cells are plain elements with shared styles: a snapshot redraws every visible row.
const CELL: CSSProperties = { padding: "0 8px", fontSize: 13, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap", boxSizing: "border-box" };
const cellStyles = (columns: ColumnField[], widths: Record<ColumnField, number>) =>
  columns.map((f): CSSProperties => ({ ...CELL, width: widths[f], flex: `0 0 ${widths[f]}px`, textAlign: columnOf(f).align }));

const Row = memo(function Row(p: { entry: ConnectionEntry; columns: ColumnField[]; styles: CSSProperties[]; top: number; onOpen: (r: ConnectionRow) => void }) {
  const { row, texts, amounts } = p.entry;
  return (
    <div className="connection-row" data-testid="connection-row" data-id={row.id} onClick={() => p.onOpen(row)} style={{ top: p.top }}>
      {p.columns.map((f, i) => (
        <div key={f} style={p.styles[i]}>
          {f === "time" ? <RelativeTime start={texts.startTime} /> : cellText(f, texts, amounts)}
        </div>
      ))}
    </div>
  );
});

// The header row: the column titles, whose clicks sort, and their resize handles. It is drawn again
// only when the columns, their widths or the sort change, not with every snapshot.
const TableHead = memo(function TableHead(p: { columns: ColumnField[]; widths: Record<ColumnField, number>; sort: ColumnSort | null;
  onSort: (field: ColumnField) => void; onResize: (field: ColumnField, width: number) => void }) {
  const { t } = useTranslation();
  const drag = useRef<{ field: ColumnField; x: number; width: number } | null>(null);
  const startResize = (field: ColumnField, x: number) => {
    drag.current = { field, x, width: p.widths[field] };
    const move = (e: PointerEvent) => {
      const d = drag.current;
      if (d) p.onResize(d.field, Math.max(columnOf(d.field).minWidth, d.width + e.clientX - d.x));
    };
    const up = () => {
      drag.current = null;
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  return (
    <Box sx={{ position: "sticky", top: 0, zIndex: 2, display: "flex", height: TABLE_ROW_HEIGHT, bgcolor: "background.paper", borderBottom: "1px solid var(--divider-color)" }}>
      {p.columns.map((f) => {
        const sorted = p.sort?.field === f;
        return (
          <Box key={f} sx={{ position: "relative", width: p.widths[f], flex: `0 0 ${p.widths[f]}px` }}>
            <Box component="button" data-testid="column-header" data-field={f} onClick={() => p.onSort(f)}
              sx={{ all: "unset", ...CELL, width: "100%", height: "100%", fontWeight: 600, cursor: "pointer", textAlign: columnOf(f).align, display: "block", lineHeight: `${TABLE_ROW_HEIGHT}px` }}>
              {t(columnOf(f).label)}
              {sorted ? (p.sort!.desc ? " ▼" : " ▲") : ""}
            </Box>
            <Box data-testid="column-resize" onPointerDown={(e) => { e.preventDefault(); startResize(f, e.clientX); }}
              sx={{ position: "absolute", top: 0, right: -3, width: 6, height: "100%", cursor: "col-resize", zIndex: 1, touchAction: "none" }} />
          </Box>
        );
      })}
    </Box>
  );
});

// The rows' look, given once for every table: the rows are redrawn with each snapshot, their rules
// are not worked out again.
const ROW_RULES = (
  <GlobalStyles styles={(theme) => ({
    ".connection-rows > .connection-row": {
      position: "absolute", left: 0, height: TABLE_ROW_HEIGHT, display: "flex", alignItems: "center", cursor: "pointer",
      borderBottom: "1px solid var(--divider-color)",
    },
    ".connection-rows > .connection-row:hover": { backgroundColor: theme.palette.action.hover },
  })} />
);

export function ConnectionTable(p: TableProps) {
  const scroller = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 600 });
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const read = () => setView({ top: el.scrollTop, height: el.clientHeight || 600 });
    read();
    el.addEventListener("scroll", read, { passive: true });
    const observer = new ResizeObserver(read);
    observer.observe(el);
    return () => {
      el.removeEventListener("scroll", read);
      observer.disconnect();
    };
  }, []);

  // Sorting by a column needs every row's texts; the store's order needs only the drawn rows'.
  const sorted = useMemo(() => (p.sort ? sortByColumn(p.rows.map((row) => p.texts.get(row)), p.sort) : null), [p.rows, p.texts, p.sort]);
  useEffect(() => p.texts.prune(p.rows), [p.rows, p.texts]);
  const count = p.rows.length;
  const styles = useMemo(() => cellStyles(p.columns, p.widths), [p.columns, p.widths]);
  const total = count * TABLE_ROW_HEIGHT;
  // A shrunk list leaves the offset beyond its end: move it to the end.
  useEffect(() => {
    const el = scroller.current;
    if (el && el.scrollTop > Math.max(0, total + TABLE_ROW_HEIGHT - el.clientHeight)) el.scrollTop = Math.max(0, total + TABLE_ROW_HEIGHT - el.clientHeight);
  }, [total]);
  const [first, last] = tableWindow(view.top, view.height, count);
  const drawn = sorted ? sorted.slice(first, last) : p.rows.slice(first, last).map((row) => p.texts.get(row));
  const width = p.columns.reduce((s, f) => s + p.widths[f], 0);

  return (
    <div ref={scroller} data-testid="connection-table" style={{ height: "100%", overflow: "auto" }}>
      <div style={{ minWidth: "100%", width, position: "relative" }}>
        <TableHead columns={p.columns} widths={p.widths} sort={p.sort} onSort={p.onSort} onResize={p.onResize} />
        {ROW_RULES}
        <div className="connection-rows" style={{ position: "relative", height: total }}>
          {/* Keyed by place in the drawn window, not by connection or by place in the table: the core
              replaces its oldest connections, which the table shows first, and a scroll moves every
              drawn place down the table, so a snapshot or a scroll keeps the row elements and changes
              only their texts and offsets instead of building rows anew. */}
          {drawn.map((e, i) => (
            <Row key={i} entry={e} columns={p.columns} styles={styles} top={(first + i) * TABLE_ROW_HEIGHT} onOpen={p.onOpen} />
          ))}
        </div>
      </div>
    </div>
  );
}

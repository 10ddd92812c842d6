// The connections page: the active and recently closed connections of the core in a table with the
// user's columns or in a compact list, filtered, sorted, shown in detail and closed.
import { useCallback, useMemo, useRef, useState } from "react";
import { Box, Button, ButtonGroup, Fab, IconButton, MenuItem, Select, Tooltip } from "@mui/material";
import TableRowsRoundedIcon from "@mui/icons-material/TableRowsRounded";
import ViewListRoundedIcon from "@mui/icons-material/ViewListRounded";
import ViewColumnRoundedIcon from "@mui/icons-material/ViewColumnRounded";
import { useTranslation } from "react-i18next";

import { BaseEmpty, BasePage, SearchBox, type SearchMatcher, type SearchState } from "@/components/base";
import { nextSort, type ColumnSort } from "@/features/connections/api/columns";
import { ConnectionTextCache } from "@/features/connections/api/connection-texts";
import { LIST_ORDERS, shownRows, type ListOrder } from "@/features/connections/api/list-rows";
import { ColumnManager } from "@/features/connections/components/ColumnManager";
import { ConnectionDetail } from "@/features/connections/components/ConnectionDetail";
import { ConnectionList } from "@/features/connections/components/ConnectionList";
import { ConnectionTable } from "@/features/connections/components/ConnectionTable";
import { useTableColumns } from "@/features/connections/hooks/use-table-columns";
import { useConnectionsStream, type ConnectionRow } from "@/services/connections-store";
import { useTrafficStream } from "@/services/live-streams";
import * as mihomo from "@/services/mihomo";
import { runMutation, useLockFn } from "@/services/mutation";
import { useWindowVisible } from "@/services/traffic/use-window-visible";
import { formatBytes } from "@/utils/format";

const SETTING_KEY = "connections-setting";
type Layout = "table" | "list";

function readLayout(): Layout {
  try {
    const stored = JSON.parse(localStorage.getItem(SETTING_KEY) ?? "null");
    if (stored && (stored.layout === "table" || stored.layout === "list")) return stored.layout;
  } catch {
    // The default view.
  }
  localStorage.setItem(SETTING_KEY, JSON.stringify({ layout: "table" }));
  return "table";
}

const everything: SearchMatcher = () => true;

export function ConnectionsPage() {
  const { t } = useTranslation();
  const visible = useWindowVisible();
  const { response, clearClosedConnections } = useConnectionsStream({ enabled: visible });
  const { response: traffic } = useTrafficStream({ enabled: visible });
  const [layout, setLayout] = useState<Layout>(readLayout);
  const [list, setList] = useState<"active" | "closed">("active");
  const [order, setOrder] = useState<ListOrder>("default");
  const [filter, setFilter] = useState<{ text: string; match: SearchMatcher }>({ text: "", match: everything });
  const [sort, setSort] = useState<ColumnSort | null>(null);
  const [detail, setDetail] = useState<ConnectionRow | null>(null);
  const [managing, setManaging] = useState(false);
  const columns = useTableColumns();
  const texts = useRef(new ConnectionTextCache()).current;

  const data = response.data;
  const source = list === "active" ? data.activeConnections : data.closedConnections;
  const rows = useMemo(() => shownRows(source, filter.text, filter.match, order, layout === "table"), [source, filter, order, layout]);
  const totals = traffic.data as { upTotal?: number; downTotal?: number } | undefined;
  const total = (n: number | undefined) => formatBytes(n ?? 0).join("");

  const closeOne = useLockFn(async (id: string) => {
    await mihomo.closeConnection(id).catch((e) => console.warn("closing a connection failed", e));
  });
  const closeAll = useLockFn(async () => {
    await runMutation(() => mihomo.closeAllConnections(), { id: "close-all-connections", errorNotice: false }).catch((e) => console.warn("closing all connections failed", e));
  });
  const flipLayout = () => {
    const next = layout === "table" ? "list" : "table";
    setLayout(next);
    localStorage.setItem(SETTING_KEY, JSON.stringify({ layout: next }));
  };
  const choose = (next: "active" | "closed") => {
    if (next === list) return;
    setList(next);
    setDetail(null);
    setManaging(false);
  };
  const onSearch = useCallback((match: SearchMatcher, state: SearchState) => setFilter({ text: state.text, match }), []);
  const open = useCallback((row: ConnectionRow) => setDetail((d) => d ?? row), []);

  const header = (
    <Box sx={{ display: "flex", alignItems: "center", gap: 2, fontSize: 13 }}>
      <span data-testid="total-down">{t("shared.labels.downloaded")}: {total(totals?.downTotal)}</span>
      <span data-testid="total-up">{t("shared.labels.uploaded")}: {total(totals?.upTotal)}</span>
      <Tooltip title={t(layout === "table" ? "shared.actions.listView" : "shared.actions.tableView")}>
        <IconButton size="small" aria-label={t(layout === "table" ? "shared.actions.listView" : "shared.actions.tableView")} onClick={flipLayout}>
          {layout === "table" ? <ViewListRoundedIcon /> : <TableRowsRoundedIcon />}
        </IconButton>
      </Tooltip>
      <Button size="small" variant="contained" onClick={() => void closeAll()}>{t("shared.actions.closeAll")}</Button>
    </Box>
  );

  return (
    <BasePage full title={t("connections.page.title")} header={header}>
      <Box sx={{ display: "flex", flexDirection: "column", height: "100%", position: "relative" }}>
        <Box sx={{ display: "flex", alignItems: "center", gap: 1, p: "10px 10px 6px", position: "sticky", top: 0, zIndex: 3, bgcolor: "background.default" }}>
          <ButtonGroup size="small">
            {(["active", "closed"] as const).map((k) => (
              <Button key={k} data-list={k} variant={list === k ? "contained" : "outlined"} onClick={() => choose(k)} sx={{ whiteSpace: "nowrap" }}>
                {t(`connections.components.actions.${k}`)} {k === "active" ? data.activeConnections.length : data.closedConnections.length}
              </Button>
            ))}
          </ButtonGroup>
          {layout === "list" && (
            <Select size="small" value={order} onChange={(e) => setOrder(e.target.value as ListOrder)} sx={{ minWidth: 150, "& .MuiSelect-select": { py: "6px" } }}>
              {LIST_ORDERS.map((o) => <MenuItem key={o} value={o}>{t(`connections.components.order.${o}`)}</MenuItem>)}
            </Select>
          )}
          <Box sx={{ flex: 1 }}><SearchBox onSearch={onSearch} /></Box>
          {layout === "table" && rows.length > 0 && (
            <Tooltip title={t("connections.components.columnManager.title")}>
              <IconButton size="small" aria-label={t("connections.components.columnManager.title")} onClick={() => setManaging(true)}>
                <ViewColumnRoundedIcon />
              </IconButton>
            </Tooltip>
          )}
        </Box>
        <Box sx={{ flex: 1, minHeight: 0 }}>
          {rows.length === 0 ? <BaseEmpty /> : layout === "table" ? (
            <ConnectionTable rows={rows} texts={texts} columns={columns.shown} widths={columns.widths} sort={sort}
              onSort={(f) => setSort((s) => nextSort(s, f))} onResize={columns.resize} onOpen={open} />
          ) : (
            <ConnectionList key={list} rows={rows} texts={texts} active={list === "active"} onOpen={open} onClose={(id) => void closeOne(id)} />
          )}
        </Box>
        {list === "closed" && data.closedConnections.length > 0 && (
          <Fab variant="extended" size="medium" color="primary" onClick={clearClosedConnections}
            sx={{ position: "absolute", right: 16, bottom: layout === "table" ? 70 : 16 }}>
            {t("shared.actions.clear")}
          </Fab>
        )}
      </Box>
      {detail && <ConnectionDetail key={detail.id} row={detail} active={list === "active"} onClose={() => setDetail(null)} onCloseConnection={(id) => void closeOne(id)} />}
      <ColumnManager open={managing} order={columns.order} hidden={columns.hidden} onToggle={columns.toggle} onMove={columns.move}
        onReset={() => {
          columns.reset();
          setSort(null);
        }}
        onClose={() => setManaging(false)} />
    </BasePage>
  );
}

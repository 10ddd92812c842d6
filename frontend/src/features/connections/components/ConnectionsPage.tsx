// The connections page: the active and recently closed connections of the core in a table with the
// user's columns or in a compact list, filtered, sorted, shown in detail and closed.
import { memo, useCallback, useMemo, useRef, useState } from "react";
import { Box, Button, ButtonGroup, Fab, IconButton, MenuItem, Select, Tooltip } from "@mui/material";
import TableRowsRoundedIcon from "@mui/icons-material/TableRowsRounded";
import ViewListRoundedIcon from "@mui/icons-material/ViewListRounded";
import ViewColumnRoundedIcon from "@mui/icons-material/ViewColumnRounded";
import { useTranslation } from "react-i18next";

import { BaseEmpty, BasePage, SearchBox, type SearchMatcher, type SearchState } from "@/components/base";
import { nextSort, type ColumnField, type ColumnSort } from "@/features/connections/api/columns";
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

// The page's title bar: the traffic totals, read here so that only the bar is drawn again when they
// change, and the layout and close-all buttons.
const PageHeader = memo(function PageHeader(p: { visible: boolean; layout: Layout; onFlip: () => void; onCloseAll: () => void }) {
  const { t } = useTranslation();
  const { response: traffic } = useTrafficStream({ enabled: p.visible });
  const totals = traffic.data as { upTotal?: number; downTotal?: number } | undefined;
  const total = (n: number | undefined) => formatBytes(n ?? 0).join("");
  const flipLabel = t(p.layout === "table" ? "shared.actions.listView" : "shared.actions.tableView");
  return (
    <Box sx={{ display: "flex", alignItems: "center", gap: 2, fontSize: 13 }}>
      <span data-testid="total-down">{t("shared.labels.downloaded")}: {total(totals?.downTotal)}</span>
      <span data-testid="total-up">{t("shared.labels.uploaded")}: {total(totals?.upTotal)}</span>
      <Tooltip title={flipLabel}>
        <IconButton size="small" aria-label={flipLabel} onClick={p.onFlip}>
          {p.layout === "table" ? <ViewListRoundedIcon /> : <TableRowsRoundedIcon />}
        </IconButton>
      </Tooltip>
      <Button size="small" variant="contained" onClick={p.onCloseAll}>{t("shared.actions.closeAll")}</Button>
    </Box>
  );
});

// The bar above the rows: the active and closed lists with their counts, the list view's order, the
// search box and the column manager's button; drawn again only when one of those changes.
const Toolbar = memo(function Toolbar(p: {
  list: "active" | "closed"; active: number; closed: number; layout: Layout; order: ListOrder; columnsButton: boolean;
  onChoose: (list: "active" | "closed") => void; onOrder: (order: ListOrder) => void; onSearch: (match: SearchMatcher, state: SearchState) => void; onManage: () => void;
}) {
  const { t } = useTranslation();
  return (
    <Box sx={{ display: "flex", alignItems: "center", gap: 1, p: "10px 10px 6px", position: "sticky", top: 0, zIndex: 3, bgcolor: "background.default" }}>
      <ButtonGroup size="small">
        {(["active", "closed"] as const).map((k) => (
          <Button key={k} data-list={k} variant={p.list === k ? "contained" : "outlined"} onClick={() => p.onChoose(k)} sx={{ whiteSpace: "nowrap" }}>
            {t(`connections.components.actions.${k}`)} {k === "active" ? p.active : p.closed}
          </Button>
        ))}
      </ButtonGroup>
      {p.layout === "list" && (
        <Select size="small" value={p.order} onChange={(e) => p.onOrder(e.target.value as ListOrder)} sx={{ minWidth: 150, "& .MuiSelect-select": { py: "6px" } }}>
          {LIST_ORDERS.map((o) => <MenuItem key={o} value={o}>{t(`connections.components.order.${o}`)}</MenuItem>)}
        </Select>
      )}
      <Box sx={{ flex: 1 }}><SearchBox onSearch={p.onSearch} /></Box>
      {p.columnsButton && (
        <Tooltip title={t("connections.components.columnManager.title")}>
          <IconButton size="small" aria-label={t("connections.components.columnManager.title")} onClick={p.onManage}>
            <ViewColumnRoundedIcon />
          </IconButton>
        </Tooltip>
      )}
    </Box>
  );
});

const ColumnManagerOnce = memo(ColumnManager);

// The page: its title bar and its body, each reading its own stream, so that neither a snapshot nor
// the traffic totals draw the page's frame again.
export function ConnectionsPage() {
  const { t } = useTranslation();
  const visible = useWindowVisible();
  const [layout, setLayout] = useState<Layout>(readLayout);
  const closeAll = useLockFn(async () => {
    await runMutation(() => mihomo.closeAllConnections(), { id: "close-all-connections", errorNotice: false }).catch((e) => console.warn("closing all connections failed", e));
  });
  const onCloseAll = useCallback(() => void closeAll(), [closeAll]);
  const flipLayout = useCallback(() => {
    const next = layout === "table" ? "list" : "table";
    setLayout(next);
    localStorage.setItem(SETTING_KEY, JSON.stringify({ layout: next }));
  }, [layout]);

  return (
    <BasePage full title={t("connections.page.title")} header={<PageHeader visible={visible} layout={layout} onFlip={flipLayout} onCloseAll={onCloseAll} />}>
      <ConnectionsBody visible={visible} layout={layout} />
    </BasePage>
  );
}

// A snapshot a second redraws the rows and the counts; the bars, the search box and the dialogs
// keep their elements.
function ConnectionsBody({ visible, layout }: { visible: boolean; layout: Layout }) {
  const { t } = useTranslation();
  const { response, clearClosedConnections } = useConnectionsStream({ enabled: visible });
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

  const closeOne = useLockFn(async (id: string) => {
    await mihomo.closeConnection(id).catch((e) => console.warn("closing a connection failed", e));
  });
  const onCloseOne = useCallback((id: string) => void closeOne(id), [closeOne]);
  const choose = useCallback((next: "active" | "closed") => {
    if (next === list) return;
    setList(next);
    setDetail(null);
    setManaging(false);
  }, [list]);
  const onSearch = useCallback((match: SearchMatcher, state: SearchState) => setFilter({ text: state.text, match }), []);
  const open = useCallback((row: ConnectionRow) => setDetail((d) => d ?? row), []);
  const onSort = useCallback((f: ColumnField) => setSort((s) => nextSort(s, f)), []);
  const onManage = useCallback(() => setManaging(true), []);
  const onManagerClose = useCallback(() => setManaging(false), []);
  const { reset: resetColumns } = columns;
  const onReset = useCallback(() => {
    resetColumns();
    setSort(null);
  }, [resetColumns]);

  return (
    <>
      <div style={{ display: "flex", flexDirection: "column", height: "100%", position: "relative" }}>
        <Toolbar list={list} active={data.activeConnections.length} closed={data.closedConnections.length} layout={layout} order={order}
          columnsButton={layout === "table" && rows.length > 0} onChoose={choose} onOrder={setOrder} onSearch={onSearch} onManage={onManage} />
        <div style={{ flex: 1, minHeight: 0 }}>
          {rows.length === 0 ? <BaseEmpty /> : layout === "table" ? (
            <ConnectionTable rows={rows} texts={texts} columns={columns.shown} widths={columns.widths} sort={sort}
              onSort={onSort} onResize={columns.resize} onOpen={open} />
          ) : (
            <ConnectionList key={list} rows={rows} texts={texts} active={list === "active"} onOpen={open} onClose={onCloseOne} />
          )}
        </div>
        {list === "closed" && data.closedConnections.length > 0 && (
          <Fab variant="extended" size="medium" color="primary" onClick={clearClosedConnections}
            sx={{ position: "absolute", right: 16, bottom: layout === "table" ? 70 : 16 }}>
            {t("shared.actions.clear")}
          </Fab>
        )}
      </div>
      {detail && <ConnectionDetail key={detail.id} row={detail} active={list === "active"} onClose={() => setDetail(null)} onCloseConnection={onCloseOne} />}
      <ColumnManagerOnce open={managing} order={columns.order} hidden={columns.hidden} onToggle={columns.toggle} onMove={columns.move}
        onReset={onReset} onClose={onManagerClose} />
    </>
  );
}

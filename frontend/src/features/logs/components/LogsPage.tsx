// The logs page: the core's log stream live, with level filter, search, pause, order and clear.
import { useEffect, useMemo, useRef, useState } from "react";
import { Box, IconButton, MenuItem, Select, Tooltip, Typography, useTheme, Button } from "@mui/material";
import PauseRoundedIcon from "@mui/icons-material/PauseRounded";
import PlayArrowRoundedIcon from "@mui/icons-material/PlayArrowRounded";
import SortRoundedIcon from "@mui/icons-material/SortRounded";
import { useTranslation } from "react-i18next";

import {
  BaseEmpty, BasePage, EMPTY_SEARCH, SearchBox, VirtualList, highlightPattern, matcherOf, type SearchState, type VirtualListHandle,
} from "@/components/base";
import { LOG_FILTERS, highlightPieces, logTypeColour, shownLogs } from "@/features/logs/api/log-lines";
import { useClashLogSettings, useLogStream } from "@/services/live-streams";
import type { LogEntry } from "@/services/types";

function Marked({ text, pattern, background }: { text: string; pattern: RegExp | null; background: string }) {
  return (
    <>
      {highlightPieces(text, pattern).map((p, i) =>
        p.hit ? <span key={i} style={{ background, borderRadius: 2, padding: "0 2px" }}>{p.text}</span> : <span key={i}>{p.text}</span>,
      )}
    </>
  );
}

function LogRow({ entry, pattern }: { entry: LogEntry; pattern: RegExp | null }) {
  const dark = useTheme().palette.mode === "dark";
  const background = dark ? "#ffeb3b40" : "#ffeb3b90";
  return (
    <Box data-testid="log-row" sx={{ py: 1, mx: "12px", borderBottom: "1px solid var(--divider-color)", fontSize: "0.875rem", userSelect: "text" }}>
      <Box>
        <Typography component="span" color="text.secondary" sx={{ fontSize: "inherit", mr: 1 }}>
          <Marked text={entry.time} pattern={pattern} background={background} />
        </Typography>
        <Typography component="span" data-testid="log-type" sx={{ fontSize: "inherit", fontWeight: 700, textTransform: "uppercase", color: logTypeColour(entry.type) }}>
          <Marked text={entry.type} pattern={pattern} background={background} />
        </Typography>
      </Box>
      <Typography sx={{ fontSize: "inherit", wordBreak: "break-all", whiteSpace: "pre-wrap" }}>
        <Marked text={entry.payload} pattern={pattern} background={background} />
      </Typography>
    </Box>
  );
}

export function LogsPage() {
  const { t } = useTranslation();
  const [settings, setSettings] = useClashLogSettings();
  const { response, refreshGetClashLog } = useLogStream();
  const [search, setSearch] = useState<SearchState>(EMPTY_SEARCH);
  const list = useRef<VirtualListHandle>(null);
  const atBottom = useRef(true);
  const order = settings.logOrder === "desc" ? "desc" : "asc";
  const filter = settings.logFilter || "all";

  const shown = useMemo(
    () => shownLogs(response.data ?? [], filter, matcherOf(search), order),
    [response.data, filter, search, order],
  );
  const pattern = useMemo(() => highlightPattern(search), [search]);

  // Oldest first and resting at the bottom: new entries scroll into view.
  useEffect(() => {
    if (order === "asc" && atBottom.current && shown.length > 0) list.current?.scrollToIndex(shown.length - 1, { align: "end", behavior: "smooth" });
  }, [shown.length, order]);

  const running = settings.enable === true;
  return (
    <BasePage
      full
      title={t("logs.page.title")}
      header={
        <Box sx={{ display: "flex", alignItems: "center", gap: 1 }}>
          <Tooltip title={t(running ? "shared.actions.pause" : "shared.actions.resume")}>
            <IconButton size="small" aria-label={t(running ? "shared.actions.pause" : "shared.actions.resume")} onClick={() => setSettings({ enable: !running })}>
              {running ? <PauseRoundedIcon /> : <PlayArrowRoundedIcon />}
            </IconButton>
          </Tooltip>
          <Tooltip title={t(order === "desc" ? "logs.actions.showAscending" : "logs.actions.showDescending")}>
            <IconButton size="small" aria-label={t(order === "desc" ? "logs.actions.showAscending" : "logs.actions.showDescending")}
              onClick={() => setSettings({ logOrder: order === "desc" ? "asc" : "desc" })}>
              <SortRoundedIcon sx={{ transform: order === "desc" ? "scaleY(-1)" : undefined }} />
            </IconButton>
          </Tooltip>
          <Button size="small" variant="contained" onClick={() => refreshGetClashLog(true)}>{t("shared.actions.clear")}</Button>
        </Box>
      }
    >
      <Box sx={{ display: "flex", flexDirection: "column", height: "100%" }}>
        <Box sx={{ display: "flex", gap: 1, p: "10px 10px 6px" }}>
          <Select size="small" value={filter} onChange={(e) => setSettings({ logFilter: String(e.target.value) })} sx={{ minWidth: 110, "& .MuiSelect-select": { py: "6px" } }}
            inputProps={{ "data-testid": "log-filter" }}>
            {LOG_FILTERS.map(([value, key]) => <MenuItem key={value} value={value}>{t(key)}</MenuItem>)}
          </Select>
          <SearchBox onSearch={(_, state) => setSearch(state)} />
        </Box>
        <Box sx={{ flex: 1, minHeight: 0 }}>
          {shown.length === 0 ? <BaseEmpty /> : (
            <VirtualList
              ref={list}
              count={shown.length}
              estimateSize={50}
              onScroll={(e) => {
                const el = e.target as HTMLElement;
                atBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight <= 20;
              }}
              renderItem={(i) => <LogRow entry={shown[i]} pattern={pattern} />}
            />
          )}
        </Box>
      </Box>
    </BasePage>
  );
}

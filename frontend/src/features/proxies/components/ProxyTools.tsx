// A group's tool block: locate, delay check, sort, the test-URL input, the detail toggle and the
// filter. The same set sits in a group header and in the global group's tool row; every button
// keeps its click from reaching the header.
import { useEffect, useRef, useState } from "react";
import { Box, IconButton, TextField, Tooltip } from "@mui/material";
import MyLocationRoundedIcon from "@mui/icons-material/MyLocationRounded";
import NetworkCheckRoundedIcon from "@mui/icons-material/NetworkCheckRounded";
import SortRoundedIcon from "@mui/icons-material/SortRounded";
import AccessTimeRoundedIcon from "@mui/icons-material/AccessTimeRounded";
import SortByAlphaRoundedIcon from "@mui/icons-material/SortByAlphaRounded";
import WifiTetheringRoundedIcon from "@mui/icons-material/WifiTetheringRounded";
import VisibilityRoundedIcon from "@mui/icons-material/VisibilityRounded";
import VisibilityOffRoundedIcon from "@mui/icons-material/VisibilityOffRounded";
import FilterAltRoundedIcon from "@mui/icons-material/FilterAltRounded";
import { useTranslation } from "react-i18next";

import { SearchBox, type SearchState } from "@/components/base";
import { delayManager } from "@/features/proxies/api/delay-manager";
import { isValidTestUrl } from "@/features/proxies/api/delay-rules";
import type { HeadState } from "@/features/proxies/api/head-state";
import type { ProxyGroup } from "@/features/proxies/api/proxy-view";
import { showNotice } from "@/services/notice";

export const FILTER_DELAY_MS = 600;

export interface ToolActions {
  setHead: (group: string, patch: Partial<HeadState>) => void;
  locate: (group: ProxyGroup) => void;
  checkAll: (group: ProxyGroup) => void;
  // Before a stuck header changes the filter, the list scrolls it to its own place.
  settleHeader?: (group: string) => Promise<void>;
}

const SORT_TIPS = ["proxies.page.tooltips.sortDefault", "proxies.page.tooltips.sortDelay", "proxies.page.tooltips.sortName"];
const SORT_ICONS = [SortRoundedIcon, AccessTimeRoundedIcon, SortByAlphaRoundedIcon];

function Tool(props: { tip: string; onClick: () => void; children: React.ReactNode }) {
  return (
    <Tooltip title={props.tip}>
      <IconButton size="small" aria-label={props.tip} onClick={(e) => { e.stopPropagation(); props.onClick(); }}>
        {props.children}
      </IconButton>
    </Tooltip>
  );
}

// The group's effective test URL: the head's, the group's, the setting's, else the built-in one.
export function groupTestUrl(head: HeadState, group: ProxyGroup, fallback: string | undefined): string | undefined {
  for (const u of [head.testUrl, group.testUrl, fallback]) if (u && u.trim()) return u.trim();
  return undefined;
}

// A `ghost` tool block is the list's own copy of a header that the sticky copy covers: it keeps its
// height but takes no input and writes nothing, or its stale inputs would write old values back.
export function ProxyTools(props: { group: ProxyGroup; head: HeadState; actions: ToolActions; defaultTestUrl?: string; immediateFilter?: boolean; ghost?: boolean }) {
  const { t } = useTranslation();
  const { group, head, actions } = props;
  const name = group.name;
  const open = () => !head.open && actions.setHead(name, { open: true });
  const SortIcon = SORT_ICONS[head.sortType] ?? SortRoundedIcon;

  const testUrl = groupTestUrl(head, group, props.defaultTestUrl);
  const ghost = !!props.ghost;
  useEffect(() => {
    if (!ghost) delayManager.setUrl(name, testUrl);
  }, [name, testUrl, ghost]);

  const checkDelay = () => {
    open();
    if (head.testUrl && head.textState !== "filter") actions.setHead(name, { textState: "url" });
    if (head.testUrl && !isValidTestUrl(head.testUrl.trim())) {
      showNotice.warning("proxies.feedback.warnings.invalidTestUrl");
      return;
    }
    actions.checkAll(group);
  };
  const toggleText = (kind: "url" | "filter") => {
    if (kind === "filter" && head.textState !== "filter") open();
    actions.setHead(name, { textState: head.textState === kind ? null : kind });
  };

  return (
    <Box sx={{ display: "flex", alignItems: "center", gap: 0.25, flexWrap: "wrap" }} onClick={(e) => e.stopPropagation()}>
      <Tool tip={t("proxies.page.tooltips.locate")} onClick={() => actions.locate(group)}><MyLocationRoundedIcon fontSize="small" /></Tool>
      <Tool tip={t("proxies.page.tooltips.delayCheck")} onClick={checkDelay}><NetworkCheckRoundedIcon fontSize="small" /></Tool>
      <Tool tip={t(SORT_TIPS[head.sortType] ?? SORT_TIPS[0])} onClick={() => actions.setHead(name, { open: true, sortType: (head.sortType + 1) % 3 })}>
        <SortIcon fontSize="small" />
      </Tool>
      <Tool tip={t("proxies.page.tooltips.delayCheckUrl")} onClick={() => toggleText("url")}><WifiTetheringRoundedIcon fontSize="small" /></Tool>
      <Tool tip={t(head.showType ? "proxies.page.tooltips.showBasic" : "proxies.page.tooltips.showDetail")} onClick={() => actions.setHead(name, { open: true, showType: !head.showType })}>
        {head.showType ? <VisibilityRoundedIcon fontSize="small" /> : <VisibilityOffRoundedIcon fontSize="small" />}
      </Tool>
      <Tool tip={t("proxies.page.tooltips.filter")} onClick={() => toggleText("filter")}><FilterAltRoundedIcon fontSize="small" /></Tool>
      {head.textState === "url" && (ghost ? <GhostInput value={head.testUrl} /> : <UrlInput key={name} group={name} stored={head.testUrl} setHead={actions.setHead} />)}
      {head.textState === "filter" && (ghost ? <GhostInput value={head.filterText} /> : <FilterInput key={name} head={head} group={name} actions={actions} immediate={!!props.immediateFilter} />)}
    </Box>
  );
}

function GhostInput({ value }: { value: string }) {
  return (
    <TextField size="small" value={value} disabled tabIndex={-1} aria-hidden
      sx={{ flex: "1 1 200px", minWidth: 160, "& input": { py: "5px", fontSize: 13 } }} />
  );
}

// Edits a local copy, committed on blur (Enter blurs) or when the input goes away, only when changed.
function UrlInput(props: { group: string; stored: string; setHead: ToolActions["setHead"] }) {
  const { t } = useTranslation();
  const [value, setValue] = useState(props.stored);
  const latest = useRef({ value, ...props });
  latest.current = { value, ...props };
  const commit = () => {
    const { value: v, stored, group, setHead } = latest.current;
    if (v !== stored) setHead(group, { testUrl: v });
  };
  useEffect(() => () => commit(), []);
  return (
    <TextField
      size="small"
      autoFocus
      value={value}
      placeholder={t("proxies.page.placeholders.delayCheckUrl")}
      onChange={(e) => setValue(e.target.value)}
      onBlur={commit}
      onKeyDown={(e) => e.key === "Enter" && (e.target as HTMLInputElement).blur()}
      onClick={(e) => e.stopPropagation()}
      slotProps={{ htmlInput: { "data-testid": "test-url-input" } }}
      sx={{ flex: "1 1 200px", minWidth: 160, "& input": { py: "5px", fontSize: 13 } }}
    />
  );
}

// The filter reaches the head 600 ms after the last keystroke (at once in the global tool row);
// a pending change is applied when the input goes away.
function FilterInput(props: { head: HeadState; group: string; actions: ToolActions; immediate: boolean }) {
  const pending = useRef<Partial<HeadState> | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  const latest = useRef(props);
  latest.current = props;
  const apply = async () => {
    clearTimeout(timer.current);
    const patch = pending.current;
    pending.current = null;
    if (!patch) return;
    await latest.current.actions.settleHeader?.(latest.current.group);
    latest.current.actions.setHead(latest.current.group, patch);
  };
  useEffect(() => () => void apply(), []);
  const onSearch = (_: unknown, s: SearchState) => {
    pending.current = { filterText: s.text, filterMatchCase: s.matchCase, filterMatchWholeWord: s.matchWholeWord, filterUseRegularExpression: s.useRegularExpression };
    clearTimeout(timer.current);
    if (props.immediate) void apply();
    else timer.current = setTimeout(() => void apply(), FILTER_DELAY_MS);
  };
  return (
    <Box sx={{ flex: "1 1 220px", minWidth: 180 }} onClick={(e) => e.stopPropagation()}>
      <SearchBox
        autoFocus
        defaultValue={props.head.filterText}
        matchCase={props.head.filterMatchCase}
        matchWholeWord={props.head.filterMatchWholeWord}
        useRegularExpression={props.head.filterUseRegularExpression}
        onSearch={onSearch}
      />
    </Box>
  );
}

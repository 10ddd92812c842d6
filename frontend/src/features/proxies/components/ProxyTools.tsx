// A group's tool block: locate, delay check, sort, the test-URL input, the detail toggle and the
// filter. The same set sits in a group header and in the global group's tool row; every button
// keeps its click from reaching the header.
import { memo, useEffect, useRef, useState } from "react";
import { Box, IconButton, TextField } from "@mui/material";

import { LazyTooltip, SearchBox, type SearchState } from "@/components/base";
import { delayManager } from "@/features/proxies/api/delay-manager";
import { isValidTestUrl } from "@/features/proxies/api/delay-rules";
import type { HeadState } from "@/features/proxies/api/head-state";
import type { ProxyGroup } from "@/features/proxies/api/proxy-view";
import { useListTranslation } from "@/features/proxies/components/list-translation";
import { ICONS, PlainToolButton, type IconName, type ToolMarkup } from "@/features/proxies/components/tool-markup";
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
const SORT_ICONS: IconName[] = ["sort", "sortDelay", "sortName"];

interface ToolSpec {
  tip: string;
  icon: IconName;
  onClick: () => void;
}

// Given the templates' markup, the icon is drawn as that markup: the same elements, without an
// icon component of MUI's for each of the six buttons of every header.
function Tool({ tip, icon, onClick, markup }: ToolSpec & { markup?: ToolMarkup | null }) {
  const Icon = ICONS[icon];
  return (
    <LazyTooltip title={tip}>
      <IconButton size="small" aria-label={tip} onClick={(e) => { e.stopPropagation(); onClick(); }}>
        {markup ? markup.icons[icon] : <Icon fontSize="small" />}
      </IconButton>
    </LazyTooltip>
  );
}

// The group's effective test URL: the head's, the group's, the setting's, else the built-in one.
export function groupTestUrl(head: HeadState, group: ProxyGroup, fallback: string | undefined): string | undefined {
  for (const u of [head.testUrl, group.testUrl, fallback]) if (u && u.trim()) return u.trim();
  return undefined;
}

export interface ProxyToolsProps {
  group: ProxyGroup;
  head: HeadState;
  actions: ToolActions;
  defaultTestUrl?: string;
  immediateFilter?: boolean;
  plain?: ToolMarkup | null;
  // The markup the real buttons draw their icons from.
  icons?: ToolMarkup | null;
}

// The tools draw nothing of the group's open state: opening or closing a group leaves them as they
// are (the opened header is drawn in the same frame as its first rows).
function sameTools(a: ProxyToolsProps, b: ProxyToolsProps): boolean {
  const keys = Object.keys(a.head) as (keyof HeadState)[];
  return a.group === b.group && a.actions === b.actions && a.defaultTestUrl === b.defaultTestUrl && a.immediateFilter === b.immediateFilter
    && a.plain === b.plain && a.icons === b.icons && (a.head === b.head || (keys.length === Object.keys(b.head).length && keys.every((k) => k === "open" || a.head[k] === b.head[k])));
}

// Drawn inside the list, whose rules (headerStyles) give its row its look. Given `plain`, the
// buttons are drawn as plain markup (see tool-markup), doing the same on a click.
export const ProxyTools = memo(function ProxyTools(props: ProxyToolsProps) {
  const t = useListTranslation();
  const { group, head, actions } = props;
  const name = group.name;
  // Asked whatever the head drawn last said: the list leaves an open group as it is.
  const open = () => actions.setHead(name, { open: true });

  const testUrl = groupTestUrl(head, group, props.defaultTestUrl);
  useEffect(() => {
    delayManager.setUrl(name, testUrl);
  }, [name, testUrl]);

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

  const tools: ToolSpec[] = [
    { tip: t("proxies.page.tooltips.locate"), icon: "locate", onClick: () => actions.locate(group) },
    { tip: t("proxies.page.tooltips.delayCheck"), icon: "check", onClick: checkDelay },
    { tip: t(SORT_TIPS[head.sortType] ?? SORT_TIPS[0]), icon: SORT_ICONS[head.sortType] ?? "sort", onClick: () => actions.setHead(name, { open: true, sortType: (head.sortType + 1) % 3 }) },
    { tip: t("proxies.page.tooltips.delayCheckUrl"), icon: "url", onClick: () => toggleText("url") },
    {
      tip: t(head.showType ? "proxies.page.tooltips.showBasic" : "proxies.page.tooltips.showDetail"),
      icon: head.showType ? "shown" : "hidden",
      onClick: () => actions.setHead(name, { open: true, showType: !head.showType }),
    },
    { tip: t("proxies.page.tooltips.filter"), icon: "filter", onClick: () => toggleText("filter") },
  ];
  const plain = props.plain;
  return (
    <div className="group-tools" onClick={(e) => e.stopPropagation()}>
      {tools.map((tool, i) => (plain
        ? <PlainToolButton key={i} markup={plain} icon={tool.icon} tip={tool.tip} onClick={(e) => { e.stopPropagation(); tool.onClick(); }} />
        : <Tool key={i} {...tool} markup={props.icons} />))}
      {head.textState === "url" && <UrlInput key={name} group={name} stored={head.testUrl} setHead={actions.setHead} />}
      {head.textState === "filter" && <FilterInput key={name} head={head} group={name} actions={actions} immediate={!!props.immediateFilter} />}
    </div>
  );
}, sameTools);

// Edits a local copy, committed on blur (Enter blurs) or when the input goes away, only when changed.
function UrlInput(props: { group: string; stored: string; setHead: ToolActions["setHead"] }) {
  const t = useListTranslation();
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

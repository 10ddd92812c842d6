// The proxies page's group list: the flat item list windowed (member rows at their known heights,
// the rest measured), each visible group's header drawn in an overlay over its rows so it sticks to
// the top while the group scrolls (the list keeps only an empty place of the header's height), the
// navigator, locate, the scroll position kept per list key, and the actions of members and tool
// blocks.
import { useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState, useSyncExternalStore } from "react";
import { Box, Typography, useTheme, type Theme } from "@mui/material";
import type { SystemStyleObject } from "@mui/system";
import { useVirtualizer, type VirtualItem } from "@tanstack/react-virtual";
import { useTranslation } from "react-i18next";

import * as cmds from "@/services/cmds";
import { runMutation } from "@/services/mutation";
import { useAppRefreshers } from "@/services/app-data";
import { useZelto } from "@/services/zelto";
import { delayManager } from "@/features/proxies/api/delay-manager";
import { DEFAULT_DELAY_TIMEOUT } from "@/features/proxies/api/delay-rules";
import { DEFAULT_HEAD_STATE } from "@/features/proxies/api/head-state";
import { columnCount, isPresetMember } from "@/features/proxies/api/member-filter";
import { ProxySelection } from "@/features/proxies/api/proxy-selection";
import { resolveMember, type ProxyGroup, type ProxyMember, type ProxyViewData } from "@/features/proxies/api/proxy-view";
import { buildItems, ItemKind, shownGroups, type ItemCache, type ProxyMode, type RenderItem } from "@/features/proxies/api/render-items";
import { savedScroll, saveScroll, throttle } from "@/features/proxies/api/scroll-positions";
import { GroupNavigator } from "@/features/proxies/components/GroupNavigator";
import { HeaderUpgrades } from "@/features/proxies/components/header-upgrades";
import { ListTranslationProvider, remembered } from "@/features/proxies/components/list-translation";
import { headerStyles, ProxyGroupHeader } from "@/features/proxies/components/ProxyGroupHeader";
import { MEMBER_CARD_ROW_HEIGHT, MEMBER_ROW_HEIGHT, MemberHover, MemberRow, memberStyles, type MemberContext } from "@/features/proxies/components/ProxyMemberItem";
import { groupTestUrl, ProxyTools, type ToolActions } from "@/features/proxies/components/ProxyTools";
import { ToolTemplates, type ToolMarkup } from "@/features/proxies/components/tool-markup";
import { useHeadStates } from "@/features/proxies/hooks/use-head-states";

// Estimates near the drawn heights, so that measuring a row seldom moves the rows after it; member
// rows are drawn at exactly theirs and never measured.
const ESTIMATES: Record<RenderItem["kind"], number> = { 0: 76, 1: 52, 2: MEMBER_ROW_HEIGHT, 3: 45, 4: MEMBER_CARD_ROW_HEIGHT };

// Runs `run` once the next frame has been drawn (a task after that frame's animation callbacks);
// returns its cancel.
function afterNextFrame(run: () => void): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  if (typeof requestAnimationFrame !== "function") {
    timer = setTimeout(run, 0);
    return () => clearTimeout(timer);
  }
  const frame = requestAnimationFrame(() => (timer = setTimeout(run, 0)));
  return () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
}

// The virtualizer's items with the lingering headers that have left its range, in index order.
function withLingering(drawn: VirtualItem[], names: string[] | null, indexes: Map<string, number>, measured: VirtualItem[]): VirtualItem[] {
  if (!names || drawn.length === 0) return drawn;
  const first = drawn[0].index;
  const last = drawn[drawn.length - 1].index;
  const extra = names.map((name) => measured[indexes.get(name) ?? -1]).filter((m) => m && (m.index < first || m.index > last));
  return extra.length > 0 ? [...drawn, ...extra].sort((a, b) => a.index - b.index) : drawn;
}

// The group range holding the item at `index` (ranges in ascending order), by halving.
function rangeOf(ranges: { index: number; end: number }[], index: number) {
  let lo = 0;
  let hi = ranges.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (ranges[mid].end <= index) lo = mid + 1;
    else if (ranges[mid].index > index) hi = mid - 1;
    else return ranges[mid];
  }
  return undefined;
}

// An element's height with its margins, as the list's own place for it would have measured.
function outerHeight(el: HTMLElement): number {
  const style = getComputedStyle(el);
  return Math.round(el.getBoundingClientRect().height + parseFloat(style.marginTop) + parseFloat(style.marginBottom));
}
const OVERSCAN = 3;
const RESTORE_FRAMES = 30;
const SETTLE_POLL_MS = 100;
const SETTLE_LIMIT_MS = 700;
const SELECTABLE = new Set(["Selector", "URLTest", "Fallback"]);

// The body's width, read when the list mounts and on resizes only: reading it while rendering would
// lay the page out again in the middle of every scroll frame.
let bodyWidth = -1;
function subscribeBodyWidth(changed: () => void) {
  const read = () => {
    const w = document.body.clientWidth;
    if (w === bodyWidth) return;
    bodyWidth = w;
    changed();
  };
  read();
  window.addEventListener("resize", read);
  return () => window.removeEventListener("resize", read);
}
const bodyWidthNow = () => (bodyWidth >= 0 ? bodyWidth : (bodyWidth = document.body.clientWidth));
const useBodyWidth = () => useSyncExternalStore(subscribeBodyWidth, bodyWidthNow);

// A count that moves whenever any member's stored delay may have changed: the list's one
// subscription for its members' delays.
function useMemberDelays() {
  const [version, setVersion] = useState(0);
  useEffect(() => delayManager.addItemsListener(() => setVersion((v) => v + 1)), []);
  return version;
}

// Re-renders when any of the shown groups' delays may have changed.
function useDelayVersion(groups: string[]) {
  const [version, setVersion] = useState(0);
  // The list draws again every scroll frame: the names' text is made when the names change only.
  const key = useMemo(() => groups.join("\n"), [groups]);
  useEffect(() => {
    const offs = groups.map((g) => delayManager.addGroupListener(g, () => setVersion((v) => v + 1)));
    return () => offs.forEach((off) => off());
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  return version;
}

export interface ProxyGroupsProps {
  view: ProxyViewData;
  mode: ProxyMode;
  onEmpty: (empty: boolean) => void;
}

// The list's rules sit on a box that the list's own redraws (one a scroll frame) leave alone, so
// that they are not worked out again each frame; with the templates the headers' markup comes from.
export function ProxyGroups(props: ProxyGroupsProps) {
  const theme = useTheme();
  const styles = useMemo((): SystemStyleObject<Theme> => ({ position: "relative", height: "100%", ...headerStyles(theme), ...memberStyles(theme) }), [theme]);
  const [markup, setMarkup] = useState<ToolMarkup | null>(null);
  return (
    <Box sx={styles}>
      <ToolTemplates onReady={setMarkup} />
      <GroupList {...props} markup={markup} />
    </Box>
  );
}

// The heads are the list's own state: opening a group redraws the list, not the page and its rules.
function GroupList({ view, mode, onEmpty, markup }: ProxyGroupsProps & { markup: ToolMarkup | null }) {
  const { t } = useTranslation();
  const { heads, setHead } = useHeadStates();
  const { zelto, mutateZelto, patchZelto } = useZelto();
  const theme = useTheme();
  const { refreshProxy } = useAppRefreshers();
  const width = useBodyWidth();
  const columns = columnCount(zelto?.proxy_layout_column, width);
  const timeout = zelto?.default_latency_timeout && zelto.default_latency_timeout > 0 ? zelto.default_latency_timeout : DEFAULT_DELAY_TIMEOUT;
  const groups = useMemo(() => shownGroups(view, mode), [view, mode]);
  // Every shown group's test URL reaches the delay manager when the groups, their heads or the
  // default change, before the headers' own effects: a header mounted while the list scrolls would
  // otherwise set its group's URL then, and each such change made the list's items anew (at the
  // end of the 5,000 group, one a frame for every header coming into view for the first time).
  const defaultTestUrl = zelto?.default_latency_test;
  useLayoutEffect(() => {
    for (const g of groups) delayManager.setUrl(g.name, groupTestUrl(heads[g.name] ?? DEFAULT_HEAD_STATE, g, defaultTestUrl));
  }, [groups, heads, defaultTestUrl]);
  const groupNames = useMemo(() => groups.map((g) => g.name), [groups]);
  const version = useDelayVersion(groupNames);
  const memberDelays = useMemberDelays();
  const cache = useRef<ItemCache>(new Map());
  const items = useMemo(
    () => buildItems({ view, mode, heads, columns, timeout, delays: (g) => delayManager.groupDelays(g), cache: cache.current }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [view, mode, heads, columns, timeout, version],
  );
  useEffect(() => onEmpty(items.length === 0), [items.length, onEmpty]);

  const parent = useRef<HTMLDivElement>(null);
  // The virtualizer asks every item's key whenever the keys may have changed: the same function while
  // the items stay, and member rows (never measured) by their place, so that a group of thousands
  // opens without working out thousands of keys. The other items' keys are their kinds' own texts
  // (a group's name, "empty-" and its name, …), told apart by the kind: a group may be named as
  // another item's key. The drawn elements' keys are told apart by kind the same way.
  const getItemKey = useCallback((i: number) => {
    const item = items[i];
    return !item ? i : item.kind === ItemKind.Member || item.kind === ItemKind.Cards ? -1 - i : `${item.kind}:${item.key}`;
  }, [items]);
  // --- positions ---
  // Each header's index and the end of its group's range, once per item list.
  const ranges = useMemo(() => {
    const out: { index: number; end: number }[] = [];
    for (let i = 0; i < items.length; i++) {
      if (items[i].kind !== ItemKind.Header) continue;
      if (out.length > 0) out[out.length - 1].end = i;
      out.push({ index: i, end: items.length });
    }
    return out;
  }, [items]);
  const headerIndexes = useMemo(() => new Map(ranges.map((r) => [items[r.index].group.name, r.index])), [ranges, items]);
  const headerIndex = useCallback((name: string) => headerIndexes.get(name) ?? -1, [headerIndexes]);
  // Headers drawn when the items changed that have left the range stay drawn, out of sight at their
  // new places, until the frame with the new items has been drawn: taking a dozen headers out of
  // the page was a third of the work of opening a group, and can come after its rows are shown.
  // (Noted in refs while drawing: a state set here would draw again at once, and items that are new
  // on every draw, as while a profile's heads load, would never settle.)
  const drawnHeaders = useRef<string[]>([]);
  const lastItems = useRef(items);
  const lingering = useRef<{ items: RenderItem[]; names: string[] } | null>(null);
  if (lastItems.current !== items) {
    lastItems.current = items;
    lingering.current = drawnHeaders.current.length > 0 ? { items, names: drawnHeaders.current } : null;
  }
  const [, dropLingering] = useReducer((n: number) => n + 1, 0);
  useEffect(() => afterNextFrame(() => {
    if (!lingering.current) return;
    lingering.current = null;
    dropLingering();
  }), [items]);
  const linger = lingering.current;
  const virtualizer = useVirtualizer({
    count: items.length,
    getScrollElement: () => parent.current,
    estimateSize: (i) => ESTIMATES[items[i]?.kind ?? 2],
    overscan: OVERSCAN,
    getItemKey,
  });

  // --- scroll position: saved while scrolling, restored once when the list first has items ---
  const listKey = `${mode}:normal`;
  const restoring = useRef(false);
  const restored = useRef<string | null>(null);
  // The offset is read when it is saved, not on every scroll event: the list has just been drawn
  // again in the virtualizer's own handler, and reading it there would lay the page out at once.
  const save = useMemo(() => throttle((key: string, el: HTMLElement) => saveScroll(key, el.scrollTop)), []);
  useEffect(() => () => save.cancel(), [save]);
  useEffect(() => {
    const el = parent.current;
    if (!el) return;
    const onScroll = () => {
      if (!restoring.current) save(listKey, el);
    };
    el.addEventListener("scroll", onScroll, { passive: true });
    return () => el.removeEventListener("scroll", onScroll);
  }, [listKey, save]);
  useEffect(() => {
    if (items.length === 0 || restored.current === listKey) return;
    restored.current = listKey;
    const target = savedScroll(listKey);
    if (target <= 0) return;
    restoring.current = true;
    let frames = 0;
    const step = () => {
      const el = parent.current;
      if (!el) return void (restoring.current = false);
      el.scrollTop = target;
      if (Math.abs(el.scrollTop - target) <= 1 || ++frames >= RESTORE_FRAMES) restoring.current = false;
      else requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  }, [items.length, listKey]);

  const isStuck = (index: number) => {
    const m = virtualizer.measurementsCache[index];
    return !!m && (virtualizer.scrollOffset ?? 0) > m.start + 1;
  };
  const latestItems = useRef(items);
  latestItems.current = items;
  const pendingLocate = useRef<string | null>(null);
  const locateNow = (group: ProxyGroup) => {
    const index = latestItems.current.findIndex((it) =>
      it.group.name === group.name && ((it.kind === ItemKind.Member && it.member.name === group.now) || (it.kind === ItemKind.Cards && it.members.some((m) => m.name === group.now))));
    if (index >= 0) virtualizer.scrollToIndex(index, { align: "center", behavior: "smooth" });
  };
  useEffect(() => {
    const name = pendingLocate.current;
    if (!name) return;
    const group = groups.find((g) => g.name === name);
    pendingLocate.current = null;
    if (group) requestAnimationFrame(() => locateNow(group));
  });

  const waitScrollEnd = () =>
    new Promise<void>((resolve) => {
      const started = Date.now();
      const poll = () => (!virtualizer.isScrolling || Date.now() - started > SETTLE_LIMIT_MS ? resolve() : setTimeout(poll, SETTLE_POLL_MS));
      setTimeout(poll, SETTLE_POLL_MS);
    });

  // --- actions ---
  const selection = useMemo(
    () => new ProxySelection({ onSuccess: () => void refreshProxy(), onError: () => void refreshProxy(), enableConnectionCleanup: true }),
    [refreshProxy],
  );
  const onSelect = useCallback((group: ProxyGroup, member: ProxyMember) => {
    if (!SELECTABLE.has(group.type) || member.kind === "unresolved") return;
    void selection.handleProxyGroupChange(group, member);
  }, [selection]);
  const [hover] = useState(() => new MemberHover());
  const listTexts = useMemo(() => remembered(t), [t]);
  const checkText = t("shared.actions.check");
  const pinTip = t("proxies.page.labels.delayCheckReset");
  const memberContext: MemberContext = useMemo(
    () => ({ theme, limit: timeout, checkText, pinTip, onSelect, hover }),
    [theme, timeout, checkText, pinTip, onSelect, hover],
  );

  const viewRef = useRef(view);
  viewRef.current = view;
  // The headers' callbacks stay the same objects while the heads and the items change, so that
  // opening one group redraws that group's header alone; they read the list's state when called.
  const now = useRef({ heads, mode, timeout, headerIndex, isStuck, locateNow, waitScrollEnd, virtualizer });
  now.current = { heads, mode, timeout, headerIndex, isStuck, locateNow, waitScrollEnd, virtualizer };
  const actions: ToolActions = useMemo(() => ({
    setHead,
    locate: (group) => {
      const { heads, mode, locateNow } = now.current;
      if (!(heads[group.name]?.open ?? false) && mode !== "global") {
        pendingLocate.current = group.name;
        setHead(group.name, { open: true });
      } else locateNow(group);
    },
    checkAll: (group) => {
      const v = viewRef.current;
      const target = v.global && v.global.name === group.name ? v.global : group;
      const members = target.members.map((ref) => {
        try {
          return resolveMember(v, ref);
        } catch {
          return null;
        }
      }).filter((m): m is ProxyMember => !!m && m.kind !== "unresolved" && !isPresetMember(m));
      void delayManager.checkListDelay(members, group.name, now.current.timeout).finally(() => {
        void refreshProxy();
        void runMutation(() => cmds.syncTrayProxySelection(), { id: "sync-tray-selection", errorNotice: false })
          .catch((e) => console.warn("tray resync failed", e));
      });
    },
    settleHeader: async (name) => {
      const { headerIndex, isStuck, virtualizer, waitScrollEnd } = now.current;
      const index = headerIndex(name);
      if (index < 0 || !isStuck(index)) return;
      virtualizer.scrollToIndex(index, { align: "start" });
      await waitScrollEnd();
    },
  }), [setHead, refreshProxy]);

  const onToggle = useCallback((group: ProxyGroup) => {
    const { heads, headerIndex, isStuck, virtualizer } = now.current;
    const open = heads[group.name]?.open ?? false;
    const index = headerIndex(group.name);
    // Collapsing a stuck header: jump so that the header stands at its own place.
    if (open && index >= 0 && isStuck(index)) virtualizer.scrollToIndex(index, { align: "start" });
    setHead(group.name, { open: !open });
  }, [setHead]);

  // Dropping a header's name block on its tool block (or back) moves the tools to the other side.
  const toolsLeft = zelto?.proxy_group_tools_position === "left";
  const onSwapSides = useCallback(() => {
    const next = toolsLeft ? "right" : "left";
    void mutateZelto((z) => (z ? { ...z, proxy_group_tools_position: next } : z));
    patchZelto({ proxy_group_tools_position: next }).catch((e) => {
      console.warn("moving the group tools failed", e);
      void mutateZelto();
    });
  }, [toolsLeft, mutateZelto, patchZelto]);

  const jump = (name: string) => {
    const index = headerIndex(name);
    if (index >= 0) virtualizer.scrollToIndex(index, { align: "start", behavior: "smooth" });
  };

  // `overlay`: the sticky copy of a header, drawn instead of the list's own.
  const renderItem = (item: RenderItem, overlay: boolean) => {
    switch (item.kind) {
      case ItemKind.Header:
        return (
          <ProxyGroupHeader
            group={item.group}
            head={item.head}
            actions={actions}
            showIcon={zelto?.enable_group_icon ?? true}
            toolsLeft={toolsLeft}
            onSwapSides={onSwapSides}
            stuck={overlay && isStuck(headerIndex(item.group.name))}
            defaultTestUrl={zelto?.default_latency_test}
            onToggle={onToggle}
            markup={markup}
            upgrades={upgrades}
          />
        );
      case ItemKind.GlobalTools:
        return (
          <Box data-testid="global-tools" sx={{ mx: 1, mt: 1, px: 1, py: 0.5, borderRadius: 2, bgcolor: "background.paper" }}>
            <ProxyTools group={item.group} head={item.head} actions={actions} defaultTestUrl={zelto?.default_latency_test} immediateFilter />
          </Box>
        );
      case ItemKind.Member:
      case ItemKind.Cards:
        return null;
      case ItemKind.Empty:
        return <Typography sx={{ mx: 2, py: 1.5, color: "text.secondary", fontSize: 14 }}>{t("proxies.page.empty.noProxies")}</Typography>;
    }
  };

  const virtualItems = withLingering(virtualizer.getVirtualItems(), linger?.items === items ? linger.names : null, headerIndexes, virtualizer.measurementsCache);
  // Headers of the groups whose rows are drawn, each over its group's whole range.
  const overlays: { index: number; start: number; end: number }[] = [];
  if (mode === "rule" && virtualItems.length > 0) {
    const ms = virtualizer.measurementsCache;
    let last = -1;
    for (const v of virtualItems) {
      const r = rangeOf(ranges, v.index);
      if (!r || r.index === last) continue;
      last = r.index;
      if (ms[r.index] && ms[r.end - 1]) overlays.push({ index: r.index, start: ms[r.index].start, end: ms[r.end - 1].end });
    }
  }
  const overlayed = new Set(overlays.map((o) => o.index));
  // The headers in the virtualizer's own range: lingering ones go with the next change.
  const inRange = virtualizer.getVirtualItems();
  const headerNames = inRange.filter((v) => items[v.index]?.kind === ItemKind.Header).map((v) => items[v.index].group.name);
  useLayoutEffect(() => {
    drawnHeaders.current = headerNames;
  });

  // The sticky headers give their items' heights: the list's own places for them stay empty.
  const latestVirtualizer = useRef(virtualizer);
  latestVirtualizer.current = virtualizer;
  const [upgrades] = useState(() => new HeaderUpgrades(() => latestVirtualizer.current.isScrolling));
  useEffect(() => () => upgrades.stop(), [upgrades]);
  const [overlaySizes] = useState(() => (typeof ResizeObserver === "undefined" ? null : new ResizeObserver((entries) => {
    for (const entry of entries) {
      const el = entry.target as HTMLElement;
      const index = Number(el.parentElement?.dataset.overlayIndex);
      if (el.isConnected && Number.isInteger(index)) latestVirtualizer.current.resizeItem(index, outerHeight(el));
    }
  })));
  const observed = useRef(new Set<Element>());
  useLayoutEffect(() => {
    const list = parent.current;
    if (!overlaySizes || !list) return;
    const now = new Set<Element>();
    list.querySelectorAll("[data-overlay-index]").forEach((sticky) => sticky.firstElementChild && now.add(sticky.firstElementChild));
    for (const el of observed.current) if (!now.has(el)) overlaySizes.unobserve(el);
    for (const el of now) if (!observed.current.has(el)) overlaySizes.observe(el);
    observed.current = now;
  });
  useEffect(() => () => overlaySizes?.disconnect(), [overlaySizes]);
  const navigatorNames = useMemo(() => (mode === "rule" ? ranges.map((r) => items[r.index].group.name) : []), [mode, ranges, items]);
  const jumpRef = useRef(jump);
  jumpRef.current = jump;
  const onJump = useCallback((name: string) => jumpRef.current(name), []);

  return (
    <ListTranslationProvider value={listTexts}>
      <div ref={parent} data-testid="proxy-list" style={{ height: "100%", overflowY: "auto", contain: "strict", paddingRight: navigatorNames.length > 0 ? 36 : 0, boxSizing: "border-box" }}>
        <div style={{ height: virtualizer.getTotalSize() + 10, width: "100%", position: "relative" }}>
          {virtualItems.map((v) => {
            const item = items[v.index];
            // Member rows are their own positioned elements at their known heights: one element less
            // for each of the hundreds of rows a scroll mounts.
            // Keyed by their place, as the virtualizer knows them: a row's own key is a text worked
            // out from its member, which would be made again for every row in every frame.
            if (item.kind === ItemKind.Member || item.kind === ItemKind.Cards) return <MemberRow key={`m${v.key}`} item={item} index={v.index} start={v.start} delays={memberDelays} ctx={memberContext} />;
            return (
              <div
                key={`i${v.key}`}
                data-index={v.index}
                ref={overlayed.has(v.index) ? undefined : virtualizer.measureElement}
                style={{ position: "absolute", top: 0, left: 0, width: "100%", transform: `translateY(${v.start}px)`, visibility: overlayed.has(v.index) ? "hidden" : undefined }}
              >
                {overlayed.has(v.index) ? null : renderItem(item, false)}
              </div>
            );
          })}
          {overlays.map((o) => (
            <div key={`s${items[o.index].key}`} style={{ position: "absolute", top: o.start, height: o.end - o.start, left: 0, right: 0, pointerEvents: "none", zIndex: 2 }}>
              <div data-testid="sticky-header" data-overlay-index={o.index} style={{ position: "sticky", top: 0, pointerEvents: "auto", paddingBottom: 4 }}>
                {renderItem(items[o.index], true)}
              </div>
            </div>
          ))}
        </div>
      </div>
      {navigatorNames.length > 0 && (
        <GroupNavigator
          names={navigatorNames}
          onJump={onJump}
          hoverJump={zelto?.enable_hover_jump_navigator ?? true}
          hoverDelay={zelto?.hover_jump_navigator_delay ?? 280}
        />
      )}
    </ListTranslationProvider>
  );
}

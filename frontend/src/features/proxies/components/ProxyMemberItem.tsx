// The members of one list item: a 40 px row with one column, a row of 56 px cards with more. A
// member shows its name, type and flags, the selection, and its delay; a click on the delay (or on
// "Check" while hovering an untested member) tests that member alone. Members are plain elements
// drawn by their item's memoised row: a long list mounts hundreds of them while it scrolls, and the
// list, not each member, follows the delays, the hover and the texts.
import { memo, useSyncExternalStore } from "react";
import { CircularProgress, Tooltip, type Theme } from "@mui/material";
import type { SystemStyleObject } from "@mui/system";
import CheckCircleOutlineRoundedIcon from "@mui/icons-material/CheckCircleOutlineRounded";
import { alpha } from "@mui/material/styles";

import { delayManager, type DelayUpdate } from "@/features/proxies/api/delay-manager";
import { DELAY_TESTING, formatDelay, formatDelayColor } from "@/features/proxies/api/delay-rules";
import { isPresetMember } from "@/features/proxies/api/member-filter";
import type { ProxyGroup, ProxyMember } from "@/features/proxies/api/proxy-view";
import { ItemKind, type RenderItem } from "@/features/proxies/api/render-items";

// Each member item's drawn height, margin included: rows of these are laid out without measuring.
export const MEMBER_ROW_HEIGHT = 44;
export const MEMBER_CARD_ROW_HEIGHT = 62;

const FLAGS = [["udp", "UDP"], ["xudp", "XUDP"], ["tfo", "TFO"], ["mptcp", "MPTCP"], ["smux", "SMUX"]] as const;

function lastHistoryTime(member: ProxyMember): number {
  const h = (member.record ?? member.group)?.history;
  return h && h.length > 0 ? Date.parse(h[h.length - 1].time) : 0;
}

// The member's delay: the stored update, else its fixed delay with the time of its last test.
function currentDelay(member: ProxyMember, group: string): DelayUpdate {
  return delayManager.getDelayUpdate(member, group) ?? { delay: delayManager.getDelayFix(member, group), updatedAt: lastHistoryTime(member) };
}

// "error.main" and the like as the theme's colour.
function paletteColour(theme: Theme, path: string): string | undefined {
  const [key, shade] = path.split(".");
  const entry = (theme.palette as unknown as Record<string, Record<string, string> | undefined>)[key];
  return entry?.[shade];
}

// The hovered member of a list (its item's key and its place in the item), in a store of its own
// that each row reads: moving the pointer redraws only the rows it leaves and enters.
export class MemberHover {
  private key: string | null = null;
  private index = -1;
  private listeners = new Set<() => void>();

  set(key: string | null, index = -1) {
    if (key === this.key && index === this.index) return;
    this.key = key;
    this.index = key === null ? -1 : index;
    this.listeners.forEach((l) => l());
  }

  // The hovered member's place in `item`, -1 for none; the item's key is asked only while some
  // member is hovered (a lazily drawn row works it out each time).
  indexIn(item: { key: string }): number {
    return this.key !== null && item.key === this.key ? this.index : -1;
  }

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };
}

// What every member of a list shares; the list keeps one object while none of it changes.
export interface MemberContext {
  theme: Theme;
  limit: number;
  checkText: string;
  pinTip: string;
  onSelect: (group: ProxyGroup, member: ProxyMember) => void;
  hover: MemberHover;
}

export type MemberItem = Extract<RenderItem, { kind: typeof ItemKind.Member } | { kind: typeof ItemKind.Cards }>;

export interface MemberRowProps {
  item: MemberItem;
  // The item's place in the list and its offset: the row is the list's own positioned element.
  index: number;
  start: number;
  // Changes whenever a stored delay may have changed, so that the row reads its delays again.
  delays: number;
  ctx: MemberContext;
}

function member(group: ProxyGroup, m: ProxyMember, index: number, card: boolean, showType: boolean, hover: boolean, item: MemberItem, ctx: MemberContext) {
  const delay = currentDelay(m, group.name).delay;
  const selected = m.name === group.now;
  const preset = isPresetMember(m);
  const resolved = m.kind !== "unresolved";
  const type = m.kind === "unresolved" ? m.reason ?? "" : m.record?.type ?? m.group?.type ?? "";
  const nested = m.kind === "group" ? m.group?.now : undefined;
  const test = (e: React.MouseEvent) => {
    e.stopPropagation();
    void delayManager.checkDelay(m, group.name, ctx.limit);
  };
  const shownDelay = card ? delay >= 0 : delay > 0;
  let delayArea: React.ReactNode = null;
  if (!preset) {
    if (delay === DELAY_TESTING) delayArea = <CircularProgress size={14} />;
    else if (hover && delay <= 0) delayArea = <button className="member-check" onClick={test}>{ctx.checkText}</button>;
    else if (shownDelay) delayArea = (
      <span className="member-delay" data-testid="member-delay" onClick={test} style={{ color: paletteColour(ctx.theme, formatDelayColor(delay, ctx.limit)) }}>
        {formatDelay(delay, ctx.limit)}
      </span>
    );
    else if (selected && !(card && type === "Direct")) delayArea = <CheckCircleOutlineRoundedIcon sx={{ fontSize: 16, color: "primary.main" }} />;
  }
  const pin = card && group.fixed === m.name && (
    <Tooltip title={group.type === "URLTest" ? ctx.pinTip : ""}>
      <span className={`member-pin${selected ? "" : " grey"}`}>📌</span>
    </Tooltip>
  );
  const classes = `proxy-member ${card ? "card" : "row"}${selected ? " selected" : ""}${resolved ? "" : " unresolved"}`;
  return (
    <div
      key={card ? `${m.name}:${index}` : undefined}
      className={classes}
      data-testid="proxy-member"
      data-group={group.name}
      data-member={m.name}
      data-selected={selected ? "true" : "false"}
      aria-disabled={!resolved}
      onMouseEnter={() => ctx.hover.set(item.key, index)}
      onMouseLeave={() => ctx.hover.set(null)}
      onClick={() => resolved && ctx.onSelect(group, m)}
    >
      {pin}
      <div className="member-text">
        <div className="member-name" title={m.name}>
          {m.name}
          {showType && !card && nested ? ` - ${nested}` : ""}
        </div>
        {showType && card && nested && <div className="member-nested">{nested}</div>}
        {showType && (
          <div className="member-badges">
            {type && <span className="proxy-badge">{type}</span>}
            {resolved && FLAGS.filter(([f]) => m.record?.[f]).map(([, label]) => <span key={label} className="proxy-badge">{label}</span>)}
          </div>
        )}
      </div>
      <div className="member-delay-area">{delayArea}</div>
    </div>
  );
}

export const MemberRow = memo(function MemberRow({ item, index, start, ctx }: MemberRowProps) {
  const { group, head } = item;
  const hovered = useSyncExternalStore(ctx.hover.subscribe, () => ctx.hover.indexIn(item));
  const transform = `translateY(${start}px)`;
  if (item.kind === ItemKind.Member) {
    return <div className="member-line" data-index={index} style={{ transform }}>{member(group, item.member, 0, false, head.showType, hovered === 0, item, ctx)}</div>;
  }
  return (
    <div className="member-cards" data-index={index} style={{ transform, gridTemplateColumns: `repeat(${item.columns}, minmax(0, 1fr))` }}>
      {item.members.map((m, i) => member(group, m, i, true, head.showType, hovered === i, item, ctx))}
    </div>
  );
});

// The members' look, given once on the list that holds them.
export function memberStyles(theme: Theme): SystemStyleObject<Theme> {
  const dark = theme.palette.mode === "dark";
  return {
    // Placed by the list like its other items, inset as a margin would.
    "& .member-line": { position: "absolute", top: 4, left: 12, right: 12 },
    "& .member-cards": { position: "absolute", top: 6, left: 12, right: 12, display: "grid", gap: "8px" },
    "& .proxy-member": {
      position: "relative", height: 40, boxSizing: "border-box", display: "flex", alignItems: "center", gap: "8px", padding: "0 12px",
      borderRadius: "4px", cursor: "pointer", borderLeft: "3px solid transparent", background: dark ? "#24252f" : "#ffffff",
    },
    "& .proxy-member.card": { height: 56, borderRadius: "8px" },
    "& .proxy-member.selected": { borderLeftColor: theme.palette.primary.main, background: alpha(theme.palette.primary.main, dark ? 0.35 : 0.15) },
    "& .proxy-member.unresolved": { cursor: "default", opacity: 0.5 },
    "& .member-text": { flex: 1, minWidth: 0 },
    "& .member-name": { fontSize: 14, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" },
    "& .member-nested": { fontSize: 11, color: theme.palette.text.secondary, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" },
    "& .member-badges": { display: "flex", gap: "4px", overflow: "hidden" },
    "& .card .member-badges": { marginTop: "2px" },
    "& .proxy-badge": {
      fontSize: 10, lineHeight: "14px", padding: "0 4px", border: `1px solid ${theme.palette.divider}`, borderRadius: "2px",
      color: theme.palette.text.secondary, whiteSpace: "nowrap",
    },
    "& .member-delay-area": { minWidth: 40, display: "flex", justifyContent: "flex-end" },
    "& .member-delay": { cursor: "pointer", fontSize: 13 },
    "& .member-check": { all: "unset", cursor: "pointer", fontSize: 12, color: theme.palette.primary.main },
    "& .member-pin": { position: "absolute", top: 2, right: 4, fontSize: 11 },
    "& .member-pin.grey": { filter: "grayscale(1)" },
  };
}

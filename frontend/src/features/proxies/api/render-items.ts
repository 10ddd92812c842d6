// The proxies page's list as one flat sequence of items with stable keys: a header per group, the
// global group's tool row, member rows (one column) or rows of cards (more columns), and a "No
// proxies" row. Each group's items are cached and rebuilt only when its selection, members, head,
// the columns, the time-out or its delays changed, so a delay update of one group leaves the others.
import { DEFAULT_HEAD_STATE, type HeadState, type HeadStates } from "@/features/proxies/api/head-state";
import { filterMembers, sortMembers } from "@/features/proxies/api/member-filter";
import { resolveMember, type MemberRef, type ProxyGroup, type ProxyMember, type ProxyViewData } from "@/features/proxies/api/proxy-view";
import type { GroupDelays } from "@/features/proxies/api/delay-manager";

export type ProxyMode = "rule" | "global" | "direct";

/** What an item of the list is. */
export const ItemKind = {
  /** A group's header. */
  Header: 0,
  /** The global group's tool row. */
  GlobalTools: 1,
  /** One member on a line of its own (one column). */
  Member: 2,
  /** The "No proxies" row of a group whose filter leaves nothing. */
  Empty: 3,
  /** A row of member cards (more columns). */
  Cards: 4,
} as const;
export type ItemKind = (typeof ItemKind)[keyof typeof ItemKind];

interface Base {
  key: string;
  group: ProxyGroup;
  head: HeadState;
}
export type RenderItem =
  | (Base & { kind: typeof ItemKind.Header })
  | (Base & { kind: typeof ItemKind.GlobalTools })
  | (Base & { kind: typeof ItemKind.Member; member: ProxyMember })
  | (Base & { kind: typeof ItemKind.Empty })
  | (Base & { kind: typeof ItemKind.Cards; members: ProxyMember[]; columns: number });

interface CacheEntry {
  mode: ProxyMode;
  now: string | undefined;
  // The group and the view's records the items were built from, to tell a new view's group apart.
  group: ProxyGroup;
  records: ProxyViewData["records"];
  head: HeadState;
  columns: number;
  timeout: number;
  delays: GroupDelays;
  items: RenderItem[];
}

export type ItemCache = Map<string, CacheEntry>;

export interface BuildInput {
  view: ProxyViewData | undefined;
  mode: ProxyMode;
  heads: HeadStates;
  columns: number;
  timeout: number;
  delays: (group: string) => GroupDelays;
  cache: ItemCache;
}

const lastTime = (h?: { time: string }[]) => (h && h.length > 0 ? h[h.length - 1].time : "");

// Whether a group of a new view has the items of the group they were built from: the same member
// identities, the same time of each record's last test, and the same fixed member. Read member by
// member, without a text of the whole group (for 5,000 members that text alone was 69 kB).
function sameMembers(before: ProxyGroup, beforeRecords: ProxyViewData["records"], group: ProxyGroup, records: ProxyViewData["records"]): boolean {
  if (before === group && beforeRecords === records) return true;
  const a = before.members;
  const b = group.members;
  if (a.length !== b.length || (before.fixed ?? "") !== (group.fixed ?? "")) return false;
  for (let i = 0; i < a.length; i++) {
    const x = a[i];
    const y = b[i];
    if (x.kind !== y.kind || x.name !== y.name) return false;
    if (x.kind === "node" && y.kind === "node"
      && (x.recordId !== y.recordId || lastTime(beforeRecords[x.recordId]?.history) !== lastTime(records[y.recordId]?.history))) return false;
  }
  return true;
}

function resolveSafe(view: ProxyViewData, ref: MemberRef): ProxyMember {
  try {
    return resolveMember(view, ref);
  } catch {
    return { kind: "unresolved", name: ref.name, reason: "unresolved" };
  }
}

const safeResolve = (view: ProxyViewData, group: ProxyGroup): ProxyMember[] => group.members.map((ref) => resolveSafe(view, ref));

export const memberKey = (group: string, index: number, m: ProxyMember) =>
  `${group}:${index}:${m.kind === "node" && m.record ? m.record.recordId : m.name}`;

// The same key from the member's reference, without resolving it: a node with its record is known by
// the record, anything else by its name.
const refKey = (view: ProxyViewData, group: string, index: number, ref: MemberRef) =>
  `${group}:${index}:${ref.kind === "node" && view.records[ref.recordId] ? ref.recordId : ref.name}`;

// A member row of a group shown as it stands (unfiltered, unsorted): its member and key are worked
// out when the row is drawn, so that opening a group of thousands resolves only the rows in view,
// and are not kept, so that a list scrolled end to end holds no resolved copy of its members.
class LazyLine {
  readonly kind = ItemKind.Member;
  constructor(readonly group: ProxyGroup, readonly head: HeadState, private readonly view: ProxyViewData, private readonly index: number) {}
  get member(): ProxyMember {
    return resolveSafe(this.view, this.group.members[this.index]);
  }
  get key(): string {
    return refKey(this.view, this.group.name, this.index, this.group.members[this.index]);
  }
}

// A row of cards of such a group: the members from `index` on, `columns` of them at most.
class LazyCards {
  readonly kind = ItemKind.Cards;
  constructor(readonly group: ProxyGroup, readonly head: HeadState, private readonly view: ProxyViewData, private readonly index: number, readonly columns: number) {}
  get members(): ProxyMember[] {
    return this.group.members.slice(this.index, this.index + this.columns).map((ref) => resolveSafe(this.view, ref));
  }
  get key(): string {
    return `col:${refKey(this.view, this.group.name, this.index, this.group.members[this.index])}`;
  }
}

// Unfiltered and unsorted (as `filterMembers` and `sortMembers` see it), the group's members are
// shown in their own order: nothing to resolve first.
const shownAsStored = (head: HeadState) => head.filterText.trim() === "" && head.sortType !== 1 && head.sortType !== 2;

function groupItems(view: ProxyViewData, group: ProxyGroup, mode: ProxyMode, head: HeadState, columns: number, timeout: number, delays: GroupDelays): RenderItem[] {
  const items: RenderItem[] = [{ kind: ItemKind.Header, key: group.name, group, head }];
  if (!head.open && mode !== "global") return items;
  if (mode === "global") items.push({ kind: ItemKind.GlobalTools, key: `head-${group.name}`, group, head });
  const count = group.members.length;
  if (count > 0 && shownAsStored(head)) {
    if (columns > 1) for (let i = 0; i < count; i += columns) items.push(new LazyCards(group, head, view, i, columns));
    else for (let i = 0; i < count; i++) items.push(new LazyLine(group, head, view, i));
    return items;
  }
  const resolved = safeResolve(view, group);
  const shown = sortMembers(filterMembers(resolved, head, delays.of), head.sortType, delays.of, timeout);
  // Unfiltered and unsorted, a member's place in the group is its place in the list.
  const indexOf = shown === resolved ? null : new Map(resolved.map((m, i) => [m, i]));
  if (shown.length === 0) {
    items.push({ kind: ItemKind.Empty, key: `empty-${group.name}`, group, head });
  } else if (columns > 1) {
    for (let i = 0; i < shown.length; i += columns) {
      const row = shown.slice(i, i + columns);
      items.push({ kind: ItemKind.Cards, key: `col:${memberKey(group.name, indexOf ? indexOf.get(row[0]) ?? i : i, row[0])}`, group, head, members: row, columns });
    }
  } else {
    shown.forEach((m, i) => items.push({ kind: ItemKind.Member, key: memberKey(group.name, indexOf ? indexOf.get(m) ?? 0 : i, m), group, head, member: m }));
  }
  return items;
}

export function shownGroups(view: ProxyViewData | undefined, mode: ProxyMode): ProxyGroup[] {
  if (!view || mode === "direct") return [];
  if (mode === "global") return view.global ? [view.global] : [];
  return view.groups.filter((g) => !g.hidden);
}

export function buildItems({ view, mode, heads, columns, timeout, delays, cache }: BuildInput): RenderItem[] {
  if (!view) return [];
  const out: RenderItem[] = [];
  const seen = new Set<string>();
  for (const group of shownGroups(view, mode)) {
    seen.add(group.name);
    const head = heads[group.name] ?? DEFAULT_HEAD_STATE;
    const snapshot = delays(group.name);
    const cached = cache.get(group.name);
    let items: RenderItem[];
    if (cached && cached.mode === mode && cached.now === group.now && cached.head === head && cached.columns === columns
      && cached.timeout === timeout && cached.delays === snapshot && sameMembers(cached.group, cached.records, group, view.records)) {
      items = cached.items;
    } else {
      items = groupItems(view, group, mode, head, columns, timeout, snapshot);
      cache.set(group.name, { mode, now: group.now, group, records: view.records, head, columns, timeout, delays: snapshot, items });
    }
    out.push(...items);
  }
  for (const name of [...cache.keys()]) if (!seen.has(name)) cache.delete(name);
  // Global mode shows the tool row and the members without the group's header.
  return mode === "global" ? out.slice(1) : out;
}

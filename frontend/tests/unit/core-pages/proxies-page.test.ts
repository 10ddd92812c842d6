import { describe, expect, it, vi } from "vitest";

import { DelayManager, type ProxyMember, type ProxyViewData } from "@/features/proxies";
import { DEFAULT_HEAD_STATE, loadHeadStates, mergeHead, saveHeadStates } from "@/features/proxies/api/head-state";
import { columnCount, filterMembers } from "@/features/proxies/api/member-filter";
import { buildItems, ItemKind, type ItemCache, type RenderItem } from "@/features/proxies/api/render-items";
import { throttle } from "@/features/proxies/api/scroll-positions";
import { usedPercent } from "@/features/proxies/api/update-providers";

const member = (name: string, type = "Shadowsocks"): ProxyMember => ({
  kind: "node", name, record: { recordId: name, name, type, source: { kind: "core", proxyName: name } },
});
const filter = (text: string, regex = false) => ({ ...DEFAULT_HEAD_STATE, filterText: text, filterUseRegularExpression: regex });

describe("member filters", () => {
  const delays: Record<string, number> = { fast: 150, edge: 200, slow: 2999, late: 3000, lost: 99999, broken: 1000000, untested: -1, vm: 250 };
  const members = [...Object.keys(delays).filter((n) => n !== "vm").map((n) => member(n)), member("vm", "Vmess")];
  const of = (m: ProxyMember) => delays[m.name];
  it.each([
    ["delay<200", ["fast", "edge"]],
    ["delay=timeout", ["late", "lost"]],
    ["DELAY>ERROR", ["broken"]],
    ["delay=200", ["edge"]],
    ["fast delay>3000 x", ["late", "lost", "broken"]],
    ["type=vmess", ["vm"]],
    ["type=", Object.keys(delays)],
    ["  ", Object.keys(delays)],
    ["ow", ["slow"]],
  ])("%j keeps %j", (text, kept) => {
    expect(filterMembers(members, filter(text), of).map((m) => m.name).sort()).toEqual([...kept].sort());
  });
  it("an invalid regular expression keeps no member", () => {
    expect(filterMembers(members, filter("(", true), of)).toEqual([]);
  });
});

describe("columns", () => {
  it.each([[6, 1500, 4], [6, 1024, 2], [6, 599, 1], [6, 1921, 5], [6, 1025, 3], [6, 600, 2], [3, 500, 3], [0, 1500, 4], [7, 2000, 5]])(
    "setting %i at %i px gives %i", (setting, width, expected) => expect(columnCount(setting, width)).toBe(expected),
  );
});

function view(): ProxyViewData {
  const records = Object.fromEntries(["a", "b", "c"].map((n) => [n, { recordId: n, name: n, type: "Vmess", source: { kind: "core" as const, proxyName: n } }]));
  const nodes = (names: string[]) => names.map((n) => ({ kind: "node" as const, name: n, recordId: n }));
  return {
    schemaVersion: 1,
    groups: [
      { name: "One", type: "Selector", now: "a", members: nodes(["a", "b", "c"]) },
      { name: "Two", type: "Selector", now: "b", members: nodes(["b", "c"]) },
      { name: "Secret", type: "Selector", now: "a", hidden: true, members: nodes(["a"]) },
    ],
    global: { name: "GLOBAL", type: "Selector", now: "One", hidden: true, members: [{ kind: "group", name: "One" }, ...nodes(["a"])] },
    direct: null,
    records,
  };
}

// An item as its kind's name and its key, e.g. "Header|One".
const kindNames = new Map(Object.entries(ItemKind).map(([name, kind]) => [kind, name]));
const named = (i: RenderItem) => `${kindNames.get(i.kind)}|${i.key}`;

describe("the list's items", () => {
  const manager = new DelayManager();
  const open = { ...DEFAULT_HEAD_STATE, open: true };
  const build = (cache: ItemCache, over: Partial<Parameters<typeof buildItems>[0]> = {}) =>
    buildItems({ view: view(), mode: "rule", heads: { One: open, Two: open }, columns: 1, timeout: 10000, delays: (g) => manager.groupDelays(g), cache, ...over });

  it("rule mode: headers and member rows of the shown groups, the hidden group left out", () => {
    const keys = build(new Map()).map(named);
    expect(keys).toEqual(["Header|One", "Member|One:0:a", "Member|One:1:b", "Member|One:2:c", "Header|Two", "Member|Two:0:b", "Member|Two:1:c"]);
  });

  it("global mode: the hidden global group's tool row and members without its header", () => {
    const keys = build(new Map(), { mode: "global", heads: {} }).map(named);
    expect(keys).toEqual(["GlobalTools|head-GLOBAL", "Member|GLOBAL:0:One", "Member|GLOBAL:1:a"]);
  });

  it("card rows of the column count, and a No proxies row when the filter leaves nothing", () => {
    const items = build(new Map(), { columns: 2, heads: { One: open, Two: { ...open, filterText: "zzz" } } });
    expect(items.map(named)).toEqual(["Header|One", "Cards|col:One:0:a", "Cards|col:One:2:c", "Header|Two", "Empty|empty-Two"]);
  });

  // A group shown as it stands resolves its rows when they are drawn; through a filter that keeps
  // every member ("type=") the same rows are worked out first: both must show the same.
  it.each([1, 3])("rows resolved when drawn are the rows worked out first (%i columns)", (columns) => {
    const v = view();
    v.groups[0].members = [
      { kind: "node", name: "a", recordId: "a" },
      { kind: "node", name: "gone", recordId: "r-gone" },
      { kind: "group", name: "Two" },
      { kind: "group", name: "Nowhere" },
      { kind: "unresolved", name: "odd", reason: "unknown type" },
      { kind: "node", name: "c", recordId: "c" },
    ];
    const rows = (filterText: string) =>
      buildItems({ view: v, mode: "rule", heads: { One: { ...open, filterText } }, columns, timeout: 10000, delays: (g) => manager.groupDelays(g), cache: new Map() })
        .map((i) => (i.kind === ItemKind.Member ? [i.key, i.member] : i.kind === ItemKind.Cards ? [i.key, i.members] : [i.key]));
    const drawn = rows("");
    expect(drawn).toEqual(rows("type="));
    expect(drawn.length).toBe(1 + Math.ceil(6 / columns) + 1);
  });

  // A refreshed view is a new object: a group keeps its items while its members, their last tests
  // and its fixed member stay as they were, and gets new ones when any of them changed.
  it.each<[string, boolean, (v: ProxyViewData) => void]>([
    ["nothing changed", true, () => {}],
    ["another group's member", true, (v) => (v.groups[1].members = v.groups[1].members.slice(1))],
    ["a member's name", false, (v) => (v.groups[0].members[1] = { kind: "node", name: "b2", recordId: "b" })],
    ["a member's record", false, (v) => (v.groups[0].members[1] = { kind: "node", name: "b", recordId: "c" })],
    ["a member's kind", false, (v) => (v.groups[0].members[1] = { kind: "group", name: "b" })],
    ["a member less", false, (v) => v.groups[0].members.pop()],
    ["a member's last test", false, (v) => (v.records.b.history = [{ time: "2026-01-01T00:00:00Z", delay: 80 }])],
    ["the fixed member", false, (v) => (v.groups[0].fixed = "a")],
  ])("a new view where %s: the group's items kept: %s", (_, kept, change) => {
    const cache: ItemCache = new Map();
    const first = build(cache);
    const next = view();
    change(next);
    const second = build(cache, { view: next });
    expect(second[1] === first[1]).toBe(kept);
    expect(second.filter((i) => i.group.name === "One").map((i) => i.key)).toEqual(
      buildItems({ view: next, mode: "rule", heads: { One: open, Two: open }, columns: 1, timeout: 10000, delays: (g) => manager.groupDelays(g), cache: new Map() })
        .filter((i) => i.group.name === "One").map((i) => i.key),
    );
  });

  it("a delay change of one group rebuilds that group's items only", async () => {
    vi.useFakeTimers();
    const cache: ItemCache = new Map();
    const first = build(cache);
    manager.notifyGroup("Two");
    await vi.runAllTimersAsync();
    const second = build(cache);
    expect(second[0]).toBe(first[0]);
    expect(second[1]).toBe(first[1]);
    expect(second[4]).not.toBe(first[4]);
  });
});

describe("head states", () => {
  it("load a profile's heads with its test URLs laid over, and write back only that profile's entry", () => {
    localStorage.setItem("proxy-head-state", JSON.stringify({ p1: { One: { open: true, sortType: 2 } }, p2: { Two: { open: true } } }));
    const heads = loadHeadStates("p1", { One: "http://a.test/204", Other: "http://b.test/204" });
    expect(heads.One).toEqual({ ...DEFAULT_HEAD_STATE, open: true, sortType: 2, testUrl: "http://a.test/204" });
    expect(heads.Other).toEqual({ ...DEFAULT_HEAD_STATE, testUrl: "http://b.test/204" });
    saveHeadStates("p1", mergeHead(heads, "One", { filterText: "hk" }));
    const stored = JSON.parse(localStorage.getItem("proxy-head-state")!);
    expect(stored.p2).toEqual({ Two: { open: true } });
    expect(stored.p1.One.filterText).toBe("hk");
  });
  it("unreadable data starts empty", () => {
    localStorage.setItem("proxy-head-state", "{not json");
    expect(loadHeadStates("p1", {})).toEqual({});
  });
});

describe("providers and scroll saving", () => {
  it.each([[{ upload: 200, download: 300, total: 1000 }, 51], [{ upload: 1000, download: 0, total: 1000 }, 100], [{ upload: 5, download: 5, total: 0 }, null]])(
    "usage %j shows %s %", (info, percent) => expect(usedPercent(info)).toBe(percent),
  );

  it("saving runs at the first and the last call of a burst, at most every 500 ms", async () => {
    vi.useFakeTimers();
    const saved: number[] = [];
    const save = throttle((offset: number) => saved.push(offset));
    for (let i = 1; i <= 10; i++) {
      save(i * 10);
      await vi.advanceTimersByTimeAsync(40);
    }
    expect(saved).toEqual([10]);
    await vi.advanceTimersByTimeAsync(500);
    expect(saved).toEqual([10, 100]);
  });
});

import { describe, expect, it } from "vitest";
import { compare } from "swr/_internal";

import { DelayManager, resolveMember, type ProxyGroup, type ProxyMember, type ProxyViewData } from "@/features/proxies";
import { filterMembers } from "@/features/proxies/api/member-filter";
import { DEFAULT_HEAD_STATE } from "@/features/proxies/api/head-state";
import { bindingOf } from "@/features/settings/api/tunnels";
import * as cmds from "@/services/cmds";
import { setBridge } from "@/services/ipc";
import { leanProxyView } from "@/services/proxy-view-lean";
import { createCommandStub } from "@/services/stub";

const flags = (udp = false) => ({ udp, xudp: false, tfo: false, mptcp: false, smux: !udp });
const record = (recordId: string, name: string, type: string, more: Record<string, unknown> = {}) => ({
  recordId, name, type, alive: true, history: [], extra: {}, id: `id-${recordId}`, ...flags(name.length % 2 === 0),
  source: recordId.startsWith("p:") ? { kind: "provider", providerName: "sub", proxyName: name } : { kind: "core", proxyName: name },
  ...more,
});
const node = (name: string, recordId: string) => ({ kind: "node", name, recordId });

// The command's answer as the back end writes it: core and provider records, tested and untested
// (a delay history of its own, one per test URL), a node named twice, a nested group, an unresolved
// member, the global group and a provider's list of records.
const ANSWER = JSON.stringify({
  schemaVersion: 1, orderSource: "runtime", providerState: "ready", direct: "c:0",
  global: { name: "GLOBAL", type: "Selector", alive: true, now: "Auto", history: [], extra: {}, ...flags(), members: [{ kind: "group", name: "Auto" }, node("DIRECT", "c:0")] },
  groups: [
    {
      name: "Auto", type: "URLTest", alive: true, now: "HK 01", fixed: "HK 01", hidden: false, testUrl: "http://t.test/204",
      history: [{ time: "2026-01-01T00:00:00Z", delay: 120 }],
      extra: { "http://t.test/204": { alive: true, history: [{ time: "2026-01-01T00:00:01Z", delay: 99 }] } }, ...flags(true),
      members: [node("HK 01", "c:1"), node("JP 02", "c:2"), node("dup", "p:0:0"), node("dup", "c:3"), { kind: "group", name: "Inner" }, { kind: "unresolved", name: "gone", reason: "missing" }],
    },
    { name: "Inner", type: "Selector", alive: true, now: "dup", history: [], extra: {}, ...flags(), members: [node("dup", "p:0:0"), node("HK 01", "c:1")] },
  ],
  records: {
    "c:0": record("c:0", "DIRECT", "Direct"),
    "c:1": record("c:1", "HK 01", "Shadowsocks", {
      history: [{ time: "2026-01-01T00:00:00Z", delay: 0 }],
      extra: { "http://t.test/204": { alive: true, history: [{ time: "2026-01-01T00:00:02Z", delay: 80 }] }, "http://other.test/": { alive: false, history: [] } },
    }),
    "c:2": record("c:2", "JP 02", "Vmess", { history: [{ time: "2026-01-01T00:00:00Z", delay: 300 }] }),
    "c:3": record("c:3", "dup", "Shadowsocks", { hidden: true, icon: "i", testUrl: "u" }),
    "p:0:0": record("p:0:0", "dup", "Shadowsocks"),
  },
  standalone: ["c:0", "c:1"],
  providers: [{ name: "sub", vehicleType: "HTTP", updatedAt: "2026-01-01T00:00:00Z", proxyRecordIds: ["p:0:0"] }],
});

const raw = () => JSON.parse(ANSWER) as ProxyViewData;
const lean = () => leanProxyView(JSON.parse(ANSWER)) as ProxyViewData;
const groupsOf = (v: ProxyViewData): ProxyGroup[] => [v.global!, ...v.groups];
const membersOf = (v: ProxyViewData, g: ProxyGroup) => g.members.map((ref) => resolveMember(v, ref));
const withoutIds = (v: ProxyViewData) => {
  for (const r of Object.values(v.records)) delete (r as { id?: string }).id;
  return v;
};

describe("the proxy view as the window keeps it", () => {
  it("holds every value of the answer but the records' core ids", () => {
    const v = lean();
    expect(v).toEqual(withoutIds(raw()));
    expect(Object.values(v.records).some((r) => "id" in r)).toBe(false);
  });

  // What each reader of the view asks of a group's members, asked of both forms.
  const manager = new DelayManager();
  manager.setUrl("Auto", "http://t.test/204");
  const readers: [string, (v: ProxyViewData, g: ProxyGroup, members: ProxyMember[]) => unknown][] = [
    ["the delay shown, from the test URL's history or the record's own", (_, g, ms) => ms.map((m) => manager.getDelayFix(m, g.name))],
    ["the last test of the group's URL", (_, g, ms) => ms.map((m) => manager.getDelayUpdate(m, g.name))],
    ["a type filter", (_, __, ms) => filterMembers(ms, { ...DEFAULT_HEAD_STATE, filterText: "type=shadowsocks" }, () => -1).map((m) => m.name)],
    ["the card's type and flags", (_, __, ms) => ms.map((m) => m.record && [m.record.type, m.record.udp, m.record.xudp, m.record.tfo, m.record.mptcp, m.record.smux])],
    ["a tunnel's member binding", (_, __, ms) => ms.map((_m, i) => bindingOf(ms, i))],
    ["a nested group's selection", (_, __, ms) => ms.map((m) => m.group?.now)],
    ["the providers dialog's counts", (v) => (v.providers as { proxyRecordIds?: string[] }[]).map((p) => p.proxyRecordIds?.length)],
  ];
  it.each(readers)("answers %s as the answer did", (_, read) => {
    const [a, b] = [raw(), lean()];
    for (const [i, g] of groupsOf(a).entries()) {
      const h = groupsOf(b)[i];
      expect(read(b, h, membersOf(b, h))).toEqual(read(a, g, membersOf(a, g)));
    }
  });

  it("shares one empty history and table, which no reader can change, and one reference per node listed", () => {
    const v = lean();
    expect(v.groups[0].members[2]).toBe(v.groups[1].members[0]);
    expect(v.groups[0].members[2]).not.toBe(v.groups[0].members[3]);
    const untested = [v.records["c:0"], v.records["p:0:0"], v.global!];
    expect(new Set(untested.map((r) => r.history)).size).toBe(1);
    expect(new Set(untested.map((r) => r.extra)).size).toBe(1);
    expect(() => (v.records["c:0"].history as unknown[]).push({ time: "", delay: 1 })).toThrow();
    // The record's own tested URL keeps its history; an empty one of another URL is the shared one.
    expect(v.records["c:1"].extra!["http://t.test/204"]!.history).toHaveLength(1);
    expect(v.records["c:1"].extra!["http://other.test/"]!.history).toBe(v.records["c:0"].history);
  });

  it("is what the command wrapper answers, and the page's cache sees a refresh of the same answer as unchanged", async () => {
    setBridge(createCommandStub({ get_proxy_view: () => JSON.parse(ANSWER) }));
    const first = (await cmds.getProxyView()) as unknown as ProxyViewData;
    expect(first).toEqual(lean());
    expect(Object.values(first.records).some((r) => "id" in r)).toBe(false);
    expect(compare(first, await cmds.getProxyView())).toBe(true);
    const tested = JSON.parse(ANSWER);
    tested.records["c:0"].history = [{ time: "2026-01-01T00:00:09Z", delay: 42 }];
    setBridge(createCommandStub({ get_proxy_view: () => tested }));
    expect(compare(first, await cmds.getProxyView())).toBe(false);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import {
  compareDelay, DelayManager, DELAY_ERROR, DELAY_TESTING, formatDelay, formatDelayColor, ProxySelection, type ProxyMember,
} from "@/features/proxies";
import { setBridge } from "@/services/ipc";
import { setZeltoSnapshot } from "@/services/zelto";

interface Call { command: string; args: Record<string, unknown> }

// A bridge whose answers the test settles by hand: each call waits for `answer(i, value)` or `fail(i)`.
function handBridge(auto: Record<string, unknown> = {}) {
  const calls: Call[] = [];
  const settle: { resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  setBridge({
    invoke: (command, args) => {
      calls.push({ command, args });
      const short = command.replace("plugin:mihomo|", "");
      if (short in auto) return Promise.resolve(auto[short]);
      return new Promise((resolve, reject) => settle.push({ resolve, reject }));
    },
    listen: () => () => {},
  });
  return { calls, settle, names: () => calls.map((c) => c.command.replace("plugin:mihomo|", "")) };
}

const node = (name: string, extra: Partial<NonNullable<ProxyMember["record"]>> = {}): ProxyMember => ({
  kind: "node", name, record: { recordId: name, name, type: "vmess", source: { kind: "core", proxyName: name }, ...extra },
});
const tick = (ms: number) => vi.advanceTimersByTimeAsync(ms);

beforeEach(() => vi.useFakeTimers({ now: new Date("2026-05-01T12:00:00Z") }));
afterEach(() => setZeltoSnapshot(undefined));

describe("delay rules", () => {
  it.each([
    [0, "Timeout", "error.main"], [100001, "Error", "error.main"], [399, "399", "primary.main"], [400, "400", "warning.main"],
    [249, "249", "success.main"], [-2, "testing", ""], [-1, "-", ""], [NaN, "-", ""], [10000, "Timeout", "error.main"],
  ])("%s reads %j in %j", (delay, text, colour) => {
    expect(formatDelay(delay)).toBe(text);
    expect(formatDelayColor(delay)).toBe(colour);
  });

  it("orders measured, timeout, error, then untested", () => {
    const [timeout, error, untested] = [0, DELAY_ERROR, -1];
    expect([timeout, 80, untested, 30, error].sort((a, b) => compareDelay(a, b))).toEqual([30, 80, timeout, error, untested]);
  });
});

describe("delay tests", () => {
  it("an answer after 120 ms is stored at 500 ms with its real duration; none within the time-out stores 0", async () => {
    const bridge = handBridge();
    const dm = new DelayManager();
    const a = node("a");
    const done = dm.checkDelay(a, "G", 3000);
    expect(dm.getDelay(a, "G")).toBe(DELAY_TESTING);
    expect(bridge.calls[0]).toEqual({
      command: "plugin:mihomo|delay_proxy_by_name", args: { proxyName: "a", testUrl: dm.getUrl("G"), timeout: 3000 },
    });
    await tick(120);
    bridge.settle[0].resolve({ delay: 95 });
    await tick(379);
    expect(dm.getDelay(a, "G")).toBe(DELAY_TESTING);
    await tick(1);
    expect(await done).toMatchObject({ delay: 95, elapsed: 120 });

    const b = node("b", { source: { kind: "provider", providerName: "P", proxyName: "b-in-p" } });
    const late = dm.checkDelay(b, "G", 3000);
    expect(bridge.names()[1]).toBe("healthcheck_node_in_provider");
    expect(bridge.calls[1].args).toMatchObject({ providerName: "P", proxyName: "b-in-p" });
    await tick(3000);
    expect((await late).delay).toBe(0);

    const failing = dm.checkDelay(a, "G", 3000);
    bridge.settle[2].reject(new Error("down"));
    await tick(500);
    expect((await failing).delay).toBe(DELAY_ERROR);
  });

  it("12 proxies run 10 at once and 3 run 3; the group hears once at the end", async () => {
    for (const [count, parallel] of [[12, 10], [3, 3]]) {
      const dm = new DelayManager();
      const heard = vi.fn();
      dm.addGroupListener("G", heard);
      let inFlight = 0;
      let most = 0;
      setBridge({
        invoke: async () => {
          most = Math.max(most, ++inFlight);
          await new Promise((r) => setTimeout(r, 300));
          inFlight--;
          return { delay: 50 };
        },
        listen: () => () => {},
      });
      const members = Array.from({ length: count }, (_, i) => node(`n${i}`));
      const batch = dm.checkListDelay(members, "G", 3000);
      await tick(5000);
      await batch;
      expect(most).toBe(parallel);
      expect(members.every((m) => dm.getDelay(m, "G") === 50)).toBe(true);
      await tick(20);
      expect(heard).toHaveBeenCalledTimes(1);
    }
  });

  it("a result for a replaced test URL is dropped", async () => {
    const bridge = handBridge();
    const dm = new DelayManager();
    const a = node("a");
    dm.setUrl("G", "https://one.example/204");
    const done = dm.checkDelay(a, "G", 3000);
    dm.setUrl("G", "https://two.example/204");
    bridge.settle[0].resolve({ delay: 70 });
    await tick(500);
    await done;
    expect(dm.getDelay(a, "G")).toBe(-1);
    dm.setUrl("G", "ftp://bad");
    expect(dm.getUrl("G")).toMatch(/generate_204$/);
  });

  it("history against cache: a newer history entry wins, a cached testing stays, 0 is an error, 31 minutes is too old", async () => {
    const dm = new DelayManager();
    const url = dm.getUrl("G");
    const withHistory = (delay: number, time: string) => node("a", { extra: { [url]: { history: [{ time, delay }] } } });
    // Nothing tested in this window yet: the history alone.
    expect(dm.getDelay(withHistory(80, "2026-05-01T11:59:00Z"), "G")).toBe(80);
    expect(dm.getDelay(node("a"), "G")).toBe(-1);
    dm.setDelay(node("a"), "G", 120);
    expect(dm.getDelay(withHistory(80, "2026-05-01T12:00:01Z"), "G")).toBe(80);
    expect(dm.getDelay(withHistory(80, "2026-05-01T11:59:00Z"), "G")).toBe(120);
    expect(dm.getDelay(withHistory(0, "2026-05-01T12:00:01Z"), "G")).toBe(DELAY_ERROR);
    dm.setDelay(node("a"), "G", DELAY_TESTING);
    expect(dm.getDelay(withHistory(80, "2026-05-01T12:00:01Z"), "G")).toBe(DELAY_TESTING);
    dm.setDelay(node("a"), "G", 120);
    vi.setSystemTime(Date.now() + 31 * 60 * 1000);
    expect(dm.getDelay(node("a"), "G")).toBe(-1);
    expect(dm.getDelayFix(node("a", { history: [{ time: "2026-05-01T11:00:00Z", delay: 0 }] }), "G")).toBe(DELAY_ERROR);
  });
});

describe("proxy selection", () => {
  it("three quick switches send the first and the third", async () => {
    const bridge = handBridge({ record_selected_node: null, sync_tray_proxy_selection: null });
    const sel = new ProxySelection();
    const all = [sel.changeProxy("G", "a", "x"), sel.changeProxy("G", "b", "x"), sel.changeProxy("G", "c", "x")];
    await tick(0);
    bridge.settle[0].resolve(null);
    await tick(0);
    bridge.settle[1].resolve(null);
    await Promise.all(all);
    const selects = bridge.calls.filter((c) => c.command.endsWith("select_node_for_group")).map((c) => c.args.node);
    expect(selects).toEqual(["a", "c"]);
    expect(bridge.calls.filter((c) => c.command === "record_selected_node").map((c) => c.args.node)).toEqual(["a", "c"]);
  });

  it("the fixed member is released and forgotten; with auto close only the old proxy's connections close", async () => {
    setZeltoSnapshot({ auto_close_connection: true } as never);
    const bridge = handBridge({
      unfixed_proxy: null, forget_selected_node: null, sync_tray_proxy_selection: null, close_connection: null,
      get_connections: { connections: [{ id: "1", chains: ["old", "G"] }, { id: "2", chains: ["other"] }] },
    });
    await new ProxySelection().changeProxy("G", "f", "old", "f");
    await tick(0);
    expect(bridge.names()).toEqual(expect.arrayContaining(["unfixed_proxy", "forget_selected_node"]));
    expect(bridge.names()).not.toContain("select_node_for_group");
    expect(bridge.calls.filter((c) => c.command.endsWith("close_connection")).map((c) => c.args)).toEqual([{ connectionId: "1" }]);
  });
});

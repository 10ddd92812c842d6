import { describe, expect, it } from "vitest";

import { appStoreReducer, createAppStoreReader, initialAppStoreState, type AppStoreAction } from "@/services/app-store";
import { setBridge } from "@/services/ipc";
import { PrefixedStore } from "@/services/prefixed-store";
import { createCommandStub } from "@/services/stub";
import type { RuntimeState } from "@/services/types";

describe("PrefixedStore", () => {
  it("lifetimes, absent values and prefix-only clearing", () => {
    let now = 1_000_000;
    const store = new PrefixedStore("tolvanevpn", localStorage, () => now);
    store.set("api_host", "https://127.0.0.1", 60);
    store.set("forever", "x");
    store.set("zero", "y", 0);
    store.set("nothing", null);
    expect(store.key("api_host")).toBe("tolvanevpn:api_host");
    now += 59_999;
    expect(store.get("api_host")).toBe("https://127.0.0.1");
    now += 2;
    expect(store.get("api_host")).toBeNull();
    expect(localStorage.getItem("tolvanevpn:api_host")).toBeNull(); // removed on read
    now += 10 ** 12;
    expect(store.get("forever")).toBe("x");
    expect(store.get("zero")).toBe("y");
    expect(store.has("nothing")).toBe(false);
    localStorage.setItem("tolvanevpn:broken", "{not json");
    expect(store.get("broken")).toBeNull();
    expect(localStorage.getItem("tolvanevpn:broken")).toBeNull();
    localStorage.setItem("tolvanevpnx:other", "keep");
    localStorage.setItem("zelto-language", "de");
    store.clear();
    expect(localStorage.getItem("tolvanevpn:forever")).toBeNull();
    expect(localStorage.getItem("tolvanevpnx:other")).toBe("keep");
    expect(localStorage.getItem("zelto-language")).toBe("de");
  });

  it("a failing write is ignored", () => {
    const failing = { getItem: () => null, setItem: () => { throw new Error("quota"); }, removeItem: () => {}, key: () => null, length: 0 };
    const store = new PrefixedStore("p", failing);
    expect(() => store.set("a", 1)).not.toThrow();
  });
});

const state = (mode: string): RuntimeState => ({
  mode, service: "unknown", serviceUnavailableReason: null, pendingAction: null, sidecarAllowed: false, isAdmin: false,
  opInFlight: false, serviceUsable: false, tunCapable: false, serviceNeedsAttention: false,
});

describe("app store", () => {
  function harness(handlers: Record<string, (a: Record<string, unknown>) => unknown>) {
    setBridge(createCommandStub(handlers));
    let s = initialAppStoreState();
    const dispatch = (a: AppStoreAction) => (s = appStoreReducer(s, a));
    return { reader: createAppStoreReader(dispatch, () => s), get: () => s };
  }

  it("a read started before a pushed state does not overwrite it", async () => {
    let release!: (v: RuntimeState) => void;
    const h = harness({ get_runtime_state: () => new Promise((r) => (release = r)) });
    const read = h.reader.readRunState();
    await Promise.resolve();
    h.reader.acceptRunState(state("Service"));
    release(state("Sidecar"));
    expect(await read).toMatchObject({ mode: "Service" });
    expect(h.get().runState?.mode).toBe("Service");
  });

  it("an older read answers with the newer read", async () => {
    const answers: ((v: RuntimeState) => void)[] = [];
    const h = harness({ get_runtime_state: () => new Promise((r) => answers.push(r)) });
    const first = h.reader.readRunState();
    const second = h.reader.readRunState();
    await new Promise((r) => setTimeout(r, 0));
    answers[1](state("Service"));
    answers[0](state("NotRunning"));
    expect((await first)?.mode).toBe("Service");
    expect((await second)?.mode).toBe("Service");
    expect(h.get().runState?.mode).toBe("Service");
  });

  it("Sidecar snapshots only move to higher revisions; profile marks", () => {
    let s = initialAppStoreState();
    s = appStoreReducer(s, { type: "sidecarFailure/loaded", snapshot: { revision: 2, detail: "a" } });
    s = appStoreReducer(s, { type: "sidecarFailure/loaded", snapshot: { revision: 1, detail: "b" } });
    expect(s.sidecarFailure).toEqual({ revision: 2, detail: "a" });
    s = appStoreReducer(s, { type: "profileUpdate/started", uid: "u" });
    const same = appStoreReducer(s, { type: "profileUpdate/started", uid: "u" });
    expect(same).toBe(s);
    s = appStoreReducer(s, { type: "profileUpdate/completed", uid: "u" });
    s = appStoreReducer(s, { type: "profileUpdate/timerTick", uid: "u" });
    s = appStoreReducer(s, { type: "profileLoading/set", uids: ["x", "y"], loading: true });
    expect([...s.profileUpdates.loading]).toEqual(["x", "y"]);
    expect(s.profileUpdates.updateRevisions).toEqual({ u: 1 });
    expect(s.profileUpdates.timerRevisions).toEqual({ u: 1 });
  });
});

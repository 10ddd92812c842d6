import { describe, expect, it, vi } from "vitest";

import { setBridge } from "@/services/ipc";
import { legacyLatencyUrls, migrateLatencyUrls } from "@/features/profiles/api/latency-urls";
import { createCommandStub } from "@/services/stub";
import type { IProfiles } from "@/services/types";

describe("latency-test URLs", () => {
  it("reads the non-empty trimmed URLs of one profile from the old record", () => {
    const record = JSON.stringify({ p1: { Auto: { testUrl: " https://127.0.0.1/gen_204 " }, Empty: { testUrl: "  " }, Other: {} }, p2: { A: { testUrl: "x" } } });
    expect(legacyLatencyUrls(record, "p1")).toEqual({ Auto: "https://127.0.0.1/gen_204" });
    expect(legacyLatencyUrls(record, "p3")).toBeNull();
    expect(legacyLatencyUrls("{broken", "p1")).toBeNull();
    expect(legacyLatencyUrls(null, "p1")).toBeNull();
  });

  it("migrates only profiles still lacking the field, then syncs the tray", async () => {
    localStorage.setItem("proxy-head-state", JSON.stringify({ a: { G: { testUrl: "https://127.0.0.1/a" } }, b: { G: { testUrl: "https://127.0.0.1/b" } } }));
    const stub = createCommandStub({ patch_profile: () => null, sync_tray_proxy_selection: () => null });
    setBridge(stub);
    const profiles: IProfiles = { items: [{ uid: "a" }, { uid: "b", latency_test_urls: {} }, { uid: "c" }] };
    await migrateLatencyUrls(profiles, () => profiles);
    expect(stub.calls).toEqual([
      { command: "patch_profile", args: { index: "a", profile: { latency_test_urls: { G: "https://127.0.0.1/a" } } } },
      { command: "sync_tray_proxy_selection", args: {} },
    ]);
  });

  it("a failing migration is logged and leaves the profile for the next arrival", async () => {
    localStorage.setItem("proxy-head-state", JSON.stringify({ a: { G: { testUrl: "https://127.0.0.1/a" } } }));
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const stub = createCommandStub({ patch_profile: () => Promise.reject({ detail: "locked" }) });
    setBridge(stub);
    const profiles: IProfiles = { items: [{ uid: "a" }] };
    await migrateLatencyUrls(profiles, () => profiles);
    await migrateLatencyUrls(profiles, () => profiles);
    expect(stub.count("patch_profile")).toBe(2);
    expect(warn.mock.calls[0][0]).toBe("Failed to migrate latency test URLs:");
  });
});

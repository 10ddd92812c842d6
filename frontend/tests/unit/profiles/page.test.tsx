// The profiles page's rules, its switch queue, Update All, dropped files and the profile form's save,
// over the command stub.
import { beforeAll, describe, expect, it, vi } from "vitest";

import {
  isImportUrl, nextUpdateText, normaliseOption, qrPayload, shownItems, usageBarValue, viaProxyOption, warnsFrequentUpdate,
} from "@/features/profiles/api/profile-rules";
import { ProfileSwitchQueue, type SwitchQueueHooks } from "@/features/profiles/api/switch-queue";
import { updateAll } from "@/features/profiles/api/update-all";
import { importDroppedFiles } from "@/features/profiles/components/ProfilesPage";
import { saveProfileForm } from "@/features/profiles/components/ProfileViewer";
import { setBridge } from "@/services/ipc";
import { getNotices, noticeText } from "@/services/notice";
import { createCommandStub } from "@/services/stub";
import i18n, { changeLanguage, setCatalogLoaders } from "@/services/i18n";

beforeAll(async () => {
  setCatalogLoaders(import.meta.glob("../../../locales/*/*.json") as never);
  await changeLanguage("en");
});

const t = (key: string, params?: Record<string, unknown>) => String(i18n.t(key, params as never));
const GB = 1024 ** 3;

function deferred<T = void>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}
const tick = () => new Promise((r) => setTimeout(r, 0));

describe("card rules", () => {
  it.each([
    ["no extra", undefined, null],
    ["total 0", { upload: 5, download: 5, total: 0 }, null],
    ["0 of 100 GB", { upload: 0, download: 0, total: 100 * GB }, 1],
    ["half", { upload: 25 * GB, download: 25 * GB, total: 100 * GB }, 51],
    ["over the total", { upload: 200 * GB, download: 0, total: 100 * GB }, 100],
  ])("usage bar with %s is %s", (_what, extra, value) => {
    expect(usageBarValue(extra)).toBe(value);
  });

  const now = Date.parse("2026-01-01T12:00:00Z");
  const at = (ms: number) => (now + ms) / 1000;
  it.each([
    ["no interval", 0, at(0), "Automatic update is off"],
    ["no schedule", 60, null, "No scheduled update"],
    ["a past time", 60, at(-1000), "Last Update failed"],
    ["within the minute", 60, at(30_000), "Next update: <1m"],
    ["minutes", 60, at(42 * 60_000 + 5000), "Next update: 42m"],
    ["hours and minutes", 600, at(125 * 60_000 + 5000), "Next update: 2h 5m"],
  ])("next update with %s", (_what, interval, next, text) => {
    expect(nextUpdateText(t, interval, next, now)).toBe(text);
  });

  it.each([
    ["https://sub.example/s", "My sub", "https://sub.example/s?name=My%20sub"],
    ["https://sub.example/s?token=1", "A&B", "https://sub.example/s?token=1&name=A%26B"],
  ])("QR payload of %s", (url, name, payload) => {
    expect(qrPayload(url, name)).toBe(payload);
  });

  it("update via proxy follows the stored core-proxy choice", () => {
    expect(viaProxyOption({ option: { self_proxy: true } })).toEqual({ with_proxy: false, self_proxy: true });
    expect(viaProxyOption({ option: {} })).toEqual({ with_proxy: true, self_proxy: false });
  });

  it("only local and remote items are cards", () => {
    const items = ["local", "merge", "remote", "script", "rules"].map((type, i) => ({ uid: `u${i}`, type }));
    expect(shownItems({ items }).map((p) => p.uid)).toEqual(["u0", "u2"]);
  });

  it.each([
    ["https://sub.example/x", true],
    ["http://localhost:8080/x", true],
    ["HTTPS://SUB.EXAMPLE", true],
    ["sub.example/x", false],
    ["ftp://sub.example", false],
    ["https://", false],
  ])("import URL %s is %s", (url, ok) => {
    expect(isImportUrl(url)).toBe(ok);
  });
});

describe("profile form", () => {
  it.each([
    [1439, true],
    [1440, false],
    [0, false],
    ["", false],
  ])("interval %s warns: %s", (interval, warns) => {
    expect(warnsFrequentUpdate(interval)).toBe(warns);
  });

  it("normalising the option drops a 0 interval and an empty user agent and reads numbers", () => {
    expect(normaliseOption({ update_interval: 0, timeout_seconds: "30" as never, user_agent: "", with_proxy: true })).toEqual({ timeout_seconds: 30, with_proxy: true });
  });

  it("a remote create that fails is tried once through the core's proxy", async () => {
    const creates: unknown[] = [];
    setBridge(createCommandStub({
      create_profile: (args) => {
        creates.push(args);
        if (creates.length === 1) throw { code: "DOWNLOAD", detail: "connection refused" };
      },
    }));
    const retry = vi.fn();
    const result = await saveProfileForm("create", { type: "remote", name: "", url: "https://sub.example/s", option: { with_proxy: true } }, null, retry);
    expect(result).toEqual({ retried: true });
    expect(retry).toHaveBeenCalledTimes(1);
    expect(creates).toEqual([
      { item: { type: "remote", name: "remote file", url: "https://sub.example/s", option: { with_proxy: true } }, fileData: null },
      { item: { type: "remote", name: "remote file", url: "https://sub.example/s", option: { with_proxy: false, self_proxy: true } }, fileData: null },
    ]);
  });

  it("an edit retried through the proxy writes the user's proxy choice back", async () => {
    const patches: unknown[] = [];
    setBridge(createCommandStub({
      patch_profile: (args) => {
        patches.push(args);
        if (patches.length === 1) throw { code: "DOWNLOAD", detail: "refused" };
      },
    }));
    await saveProfileForm("edit", { uid: "r1", type: "remote", name: "R", url: "https://s.example", option: { with_proxy: true, self_proxy: false } }, null, () => {});
    expect(patches.at(-1)).toEqual({ index: "r1", profile: { option: { with_proxy: true, self_proxy: false } } });
    expect(patches).toHaveLength(3);
  });

  it.each([
    [{ type: "", url: "x" }, "profiles.modals.profileForm.errors.typeRequired"],
    [{ type: "remote", url: "" }, "profiles.modals.profileForm.errors.urlRequired"],
  ])("a form %j fails with %s", async (form, message) => {
    await expect(saveProfileForm("create", form, null, () => {})).rejects.toThrow(message);
  });

  it("a local create is not retried", async () => {
    setBridge(createCommandStub({ create_profile: () => Promise.reject({ code: "IO", detail: "disk" }) }));
    const retry = vi.fn();
    await expect(saveProfileForm("create", { type: "local", name: "L" }, "a: 1", retry)).rejects.toMatchObject({ detail: "disk" });
    expect(retry).not.toHaveBeenCalled();
  });
});

describe("switch queue", () => {
  function queueWith(answer: (uid: string) => Promise<{ status: string }>) {
    const calls: string[] = [];
    const hooks: SwitchQueueHooks = {
      switchTo: (uid) => (calls.push(uid), answer(uid)),
      afterValid: vi.fn(),
      notifySwitched: vi.fn(),
      notifyBusy: vi.fn(),
      showError: vi.fn(),
      onTarget: vi.fn(),
      onOverlay: vi.fn(),
    };
    const queue = new ProfileSwitchQueue(hooks);
    queue.setCurrent("a");
    return { queue, calls, hooks };
  }

  it("three quick clicks switch to the first and then only to the last", async () => {
    const gates = new Map<string, ReturnType<typeof deferred<{ status: string }>>>();
    const { queue, calls, hooks } = queueWith((uid) => {
      const d = deferred<{ status: string }>();
      gates.set(uid, d);
      return d.promise;
    });
    const first = queue.request("b", true, false);
    void queue.request("c", true, false);
    void queue.request("d", true, false);
    gates.get("b")!.resolve({ status: "valid" });
    await tick();
    gates.get("d")!.resolve({ status: "valid" });
    await first;
    expect(calls).toEqual(["b", "d"]);
    // Only the last one announces itself.
    expect(hooks.notifySwitched).toHaveBeenCalledTimes(1);
    expect(hooks.onTarget).toHaveBeenLastCalledWith(null);
  });

  it("the current card does nothing; a forced request switches again", async () => {
    const { queue, calls } = queueWith(async () => ({ status: "valid" }));
    await queue.request("a", true, false);
    expect(calls).toEqual([]);
    await queue.request("a", true, true);
    expect(calls).toEqual(["a"]);
  });

  it("a second request for the running target joins it", async () => {
    const gate = deferred<{ status: string }>();
    const { queue, calls } = queueWith(() => gate.promise);
    const one = queue.request("b", false, false);
    const two = queue.request("b", false, false);
    expect(two).toBe(one);
    gate.resolve({ status: "valid" });
    await one;
    expect(calls).toEqual(["b"]);
  });

  it("shows the overlay only after 400 ms and a busy answer is an info, not an error", async () => {
    vi.useFakeTimers();
    const gate = deferred<{ status: string }>();
    const { queue, hooks } = queueWith(() => gate.promise);
    const run = queue.request("b", true, false);
    await vi.advanceTimersByTimeAsync(399);
    expect(hooks.onOverlay).not.toHaveBeenCalledWith("b");
    await vi.advanceTimersByTimeAsync(1);
    expect(hooks.onOverlay).toHaveBeenCalledWith("b");
    gate.resolve({ status: "busy" });
    await run;
    expect(hooks.notifyBusy).toHaveBeenCalledTimes(1);
    expect(hooks.showError).not.toHaveBeenCalled();
  });
});

describe("Update All", () => {
  it("never runs more than 8 updates at once and updates every uid", async () => {
    let running = 0;
    let most = 0;
    const done: string[] = [];
    const uids = Array.from({ length: 20 }, (_, i) => `r${i}`);
    const onSuccess = vi.fn();
    await updateAll(
      uids,
      async (uid) => {
        running++;
        most = Math.max(most, running);
        await new Promise((r) => setTimeout(r, 5));
        running--;
        if (uid === "r3") throw new Error("offline");
        done.push(uid);
      },
      onSuccess,
    );
    expect(most).toBe(8);
    expect(done.sort()).toEqual(uids.filter((u) => u !== "r3").sort());
    expect(onSuccess).toHaveBeenCalledTimes(19);
  });
});

describe("dropped files", () => {
  it("a .yml and a .txt make one local profile and one error, then one enhancement", async () => {
    const created: [string, string][] = [];
    const enhance = vi.fn(async () => true);
    await importDroppedFiles(["/home/u/my.yml", "C:\\x\\notes.txt"], {
      readText: async (path) => `# ${path}`,
      create: async (name, text) => created.push([name, text]),
      refetch: async () => undefined,
      enhance,
    });
    expect(created).toEqual([["my.yml", "# /home/u/my.yml"]]);
    expect(getNotices().map((n) => noticeText(n))).toEqual(["Only YAML Files Supported"]);
    expect(enhance).toHaveBeenCalledTimes(1);
  });

  it("a failing read ends the drop without enhancing", async () => {
    const enhance = vi.fn();
    const create = vi.fn();
    await importDroppedFiles(["/a.yaml", "/b.yaml"], {
      readText: async () => Promise.reject(new Error("gone")),
      create,
      refetch: async () => undefined,
      enhance,
    });
    expect(create).not.toHaveBeenCalled();
    expect(enhance).not.toHaveBeenCalled();
    expect(getNotices()).toEqual([]);
  });
});

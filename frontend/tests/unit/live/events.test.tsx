import { act, render, waitFor } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import { createEventHandlers, useBackendEvents } from "@/layout/backend-events";
import { CATCH_UP_KEYS, createNoticeHandler } from "@/layout/notice-handler";
import { AppStoreProvider } from "@/services/app-store";
import type { CacheKey } from "@/services/cache";
import { changeLanguage, setCatalogLoaders } from "@/services/i18n";
import { setBridge } from "@/services/ipc";
import { getNotices, noticeText } from "@/services/notice";
import { pendingServicePrompt } from "@/services/pending-service-prompt";
import { createDefaultStub, type StubHandler } from "@/services/stub";
import { useZelto } from "@/services/zelto";

beforeAll(async () => {
  setCatalogLoaders(import.meta.glob("../../../locales/*/*.json") as never);
  await changeLanguage("en");
});
afterEach(() => pendingServicePrompt.clear());

const shownNotices = () => getNotices().map((n) => ({ type: n.type, text: noticeText(n), duration: n.duration }));

describe("event table", () => {
  beforeEach(() => vi.useFakeTimers({ now: 1_000_000 }));
  afterEach(() => vi.useRealTimers());

  function table() {
    const refreshed: { at: number; keys: string[] }[] = [];
    const actions: unknown[] = [];
    const runStates: (string | undefined)[] = [];
    const handlers = new Map(
      createEventHandlers({
        revalidate: (keys: readonly CacheKey[]) => void refreshed.push({ at: Date.now() - 1_000_000, keys: keys.map((k) => String(k[0])) }),
        dispatch: (a) => void actions.push(a),
        readPendingFailures: () => void actions.push("readPendingFailures"),
        notices: { handleNotice: async () => undefined, runStateChanged: (mode) => void runStates.push(mode) },
      }),
    );
    const fire = (name: string, payload: unknown = null) => handlers.get(name)!(payload);
    return { refreshed, actions, runStates, fire, names: [...handlers.keys()] };
  }

  it("subscribes to the eleven events in order", () => {
    expect(table().names).toEqual([
      "zelto://refresh-clash-config", "zelto://refresh-zelto-config", "zelto://refresh-profiles", "zelto://refresh-proxy-config",
      "zelto://notice-message", "profile-changed", "zelto://timer-updated", "profile-update-started", "profile-update-completed",
      "zelto://run-state-changed", "zelto://pending-failures-changed",
    ]);
  });

  it("refresh-proxy-config at 0, 500 and 900 ms refreshes the proxy view at 0 and 900", () => {
    const t = table();
    t.fire("zelto://refresh-proxy-config");
    vi.advanceTimersByTime(500);
    t.fire("zelto://refresh-proxy-config");
    vi.advanceTimersByTime(400);
    t.fire("zelto://refresh-proxy-config");
    expect(t.refreshed).toEqual([
      { at: 0, keys: ["getProxyView"] },
      { at: 900, keys: ["getProxyView"] },
    ]);
  });

  it("profile-changed: A then B 100 ms later refreshes twice; A twice within 100 ms once", () => {
    const t = table();
    t.fire("profile-changed", "A");
    vi.advanceTimersByTime(100);
    t.fire("profile-changed", "B");
    expect(t.refreshed).toHaveLength(2);
    vi.advanceTimersByTime(900);
    t.fire("profile-changed", "B");
    vi.advanceTimersByTime(100);
    t.fire("profile-changed", "B");
    expect(t.refreshed).toHaveLength(3);
    expect(t.refreshed.every((r) => r.keys.join() === "getProfiles")).toBe(true);
  });

  it("refreshes, app-store actions and the run state", () => {
    const t = table();
    t.fire("zelto://refresh-clash-config", "yes");
    t.fire("zelto://refresh-zelto-config", "yes");
    t.fire("zelto://refresh-profiles", "yes");
    t.fire("zelto://timer-updated", "u1");
    t.fire("profile-update-started", { uid: "u1" });
    t.fire("profile-update-completed", { uid: "u1" });
    t.fire("zelto://run-state-changed", { mode: "Sidecar" });
    t.fire("zelto://pending-failures-changed");
    expect(t.refreshed.map((r) => r.keys)).toEqual([
      ["getProxyView", "getVersion", "getClashConfig", "getClashInfo", "getClashMode", "getRuntimeConfig", "getRules", "getRuleProviders"],
      ["getZeltoConfig", "getSystemProxy", "getAutotemProxy"],
      ["getProfiles"],
      ["getProfiles"],
    ]);
    expect(t.actions).toEqual([
      { type: "profileUpdate/timerTick", uid: "u1" },
      { type: "profileUpdate/started", uid: "u1" },
      { type: "profileUpdate/completed", uid: "u1" },
      { type: "runState/loaded", runState: { mode: "Sidecar" } },
      "readPendingFailures",
    ]);
    expect(t.runStates).toEqual(["Sidecar"]);
  });
});

describe("notice keys", () => {
  function handler(answers: Record<string, StubHandler> = {}, shown = true) {
    const stub = createDefaultStub(answers);
    setBridge(stub);
    const navigated: string[] = [];
    const notices = createNoticeHandler({ navigate: (p) => void navigated.push(p), windowShown: async () => shown });
    return { stub, navigated, notices };
  }

  const E = "error", W = "warning", I = "info", S = "success";
  // key, message, answers of the take_* commands, expected notices [type, text, duration], navigation, prompt reason
  const rows: [string, string, Record<string, StubHandler>, [string, string, number][], string[], string | null][] = [
    ["info", "Profile reloaded", {}, [[I, "Profile reloaded", 5000]], [], null],
    ["import_sub_url::ok", "", {}, [[S, "Import subscription successful", 3000]], ["/profile"], null],
    ["import_sub_url::error", "host answered 404", {}, [[E, "host answered 404", 8000]], ["/profile"], null],
    ["set_config::error", "bad yaml", {}, [[E, "bad yaml", 8000]], [], null],
    ["core_start::error", "ignored", { get_core_startup_error: () => ({ kind: "startFailed", detail: "port 7890 busy" }) },
      [[E, "Failed to start the core port 7890 busy", 8000]], [], null],
    ["service_core::repair_required", "", { take_service_repair_notice: () => true }, [], [], "serviceLocationRefused"],
    ["service_core::app_data_not_owned", "", { take_service_owner_notice: () => "sudo chown -R me ~/.tolvane" },
      [[W, "The application data folder is not owned by the current user. Run this command to repair it:", 0]], [], null],
    ["service_core::sidecar_fallback", "", { take_service_fallback_notice: () => ({ kind: "coreRejected", reason: "approved core was rejected: hash" }) },
      [[W, "The core runs in Sidecar mode because approved core was rejected: hash", 0]], [], null],
    ["dns_override::auto_disabled", "", { take_dns_override_notice: () => true },
      [[I, "The DNS override was turned off to protect the profile's DNS settings", 5000]], [], null],
    ["enhance::discarded_keys", "", { take_discarded_keys_notice: () => ["tun", "dns"] },
      [[W, "Extensions wrote tun, dns, which Settings manages, so those values were discarded", 6000]], [], null],
    ["tun_mode::auto_disabled", "", {}, [[I, "TUN Mode automatically disabled due to service unavailable", 5000]], [], null],
    ["tun_mode::auto_disable_failed", "", {}, [[E, "Failed to turn off TUN mode automatically", 8000]], [], null],
    ["app_restart::core_stop_failed", "timed out", {}, [[E, "Could not stop the core before restarting timed out", 8000]], [], null],
    ["app_quit::core_stop_failed", "timed out", {}, [[E, "Could not stop the core before quitting timed out", 8000]], [], null],
    ["update_with_clash_proxy", "2.0.3", {}, [[S, "Update downloaded through the proxy 2.0.3", 3000]], [], null],
    ["update_failed_even_with_clash", "reset", {}, [[E, "Downloading the update through the proxy failed reset", 8000]], [], null],
    ["reactivate_profiles::error", "no profile", {}, [[E, "no profile", 8000]], [], null],
    ["update_failed", "signature mismatch", {}, [[E, "signature mismatch", 8000]], [], null],
    ["config_validate::boot_error", "exit 1", {}, [[E, "The core failed to start with this configuration exit 1", 8000]], [], null],
    ["config_validate::error", "line 3", {}, [[E, "Configuration check failed line 3", 8000]], [], null],
    ["config_validate::process_terminated", "x", {}, [[E, "The core process terminated", 8000]], [], null],
    ["config_validate::script_error", "m", {}, [[E, "Could not read the script file m", 8000]], [], null],
    ["config_validate::script_syntax_error", "m", {}, [[E, "Script syntax error, changes reverted m", 8000]], [], null],
    ["config_validate::script_missing_main", "m", {}, [[E, "The script has no main function m", 8000]], [], null],
    ["config_validate::file_not_found", "m", {}, [[E, "Script file not found m", 8000]], [], null],
    ["config_validate::yaml_syntax_error", "m", {}, [[E, "YAML syntax error, changes reverted m", 8000]], [], null],
    ["config_validate::yaml_read_error", "m", {}, [[E, "Could not read the YAML file m", 8000]], [], null],
    ["config_validate::yaml_mapping_error", "m", {}, [[E, "YAML structure error m", 8000]], [], null],
    ["config_validate::merge_syntax_error", "m", {}, [[E, "Merge file syntax error m", 8000]], [], null],
    ["config_validate::merge_mapping_error", "m", {}, [[E, "Merge file structure error m", 8000]], [], null],
    ["config_core::change_success", "zelto-mihomo-alpha", {}, [[S, "Core changed zelto-mihomo-alpha", 3000]], [], null],
    ["config_core::change_error", "missing", {}, [[E, "Failed to change core missing", 8000]], [], null],
    ["mixed_port::fallback", "7890,7891", {},
      [[I, "Port 7890 was in use, so this session runs on 7891. Your setting is unchanged and 7890 is retried on the next start.", 5000]], [], null],
    ["mixed_port::fallback_error", "no free port", {}, [[E, "Automatic mixed proxy port fallback failed: no free port", 8000]], [], null],
  ];

  it("covers the 34 keys", () => expect(new Set(rows.map((r) => r[0])).size).toBe(34));

  it.each(rows)("%s", async (key, message, answers, notices, navigated, prompt) => {
    const h = handler(answers);
    await h.notices.handleNotice([key, message]);
    expect(shownNotices().map((n) => [n.type, n.text, n.duration])).toEqual(notices);
    expect(h.navigated).toEqual(navigated);
    expect(pendingServicePrompt.read()?.reason ?? null).toBe(prompt);
  });

  it.each([
    ["notAutoStarted asks the prompt", { kind: "notAutoStarted" }, [], "serviceNotAutoStarted"],
    ["another kind warns of the fallback", { kind: "serviceUnavailable" },
      [["warning", "The service could not start the core. Switched to Sidecar mode; the service remains unavailable.", 6000]], null],
    ["no pending notice shows nothing", null, [], null],
  ])("sidecar fallback: %s", async (_what, answer, notices, prompt) => {
    const h = handler({ take_service_fallback_notice: () => answer });
    await h.notices.handleNotice(["service_core::sidecar_fallback", ""]);
    expect(shownNotices().map((n) => [n.type, n.text, n.duration])).toEqual(notices);
    expect(pendingServicePrompt.read()?.reason ?? null).toBe(prompt);
  });

  it.each([
    ["app_restart::core_stop_failed", "Could not stop the core before restarting"],
    ["app_quit::core_stop_failed", "Could not stop the core before quitting"],
  ])("%s without a message: the text without a detail", async (key, text) => {
    await handler({}).notices.handleNotice([key, ""]);
    expect(shownNotices().map((n) => [n.type, n.text])).toEqual([["error", text]]);
  });

  it("nothing for an empty info or a take_* that answers nothing; an unknown key is logged", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const h = handler({
      take_service_repair_notice: () => false,
      take_service_owner_notice: () => null,
      take_dns_override_notice: () => false,
      take_webdav_account_notice: () => false,
      take_discarded_keys_notice: () => null,
      get_core_startup_error: () => null,
    });
    for (const key of ["info", ...CATCH_UP_KEYS, "brand_new::key"]) await h.notices.handleNotice([key, ""]);
    await h.notices.webdavAccountNotice();
    expect(getNotices()).toEqual([]);
    expect(pendingServicePrompt.read()).toBeNull();
    expect(warn).toHaveBeenCalledWith("未处理的通知状态: brand_new::key");
    warn.mockRestore();
  });

  it("a failing take_* is logged and shows nothing", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const h = handler({ take_discarded_keys_notice: () => Promise.reject({ detail: "gone" }) });
    await h.notices.handleNotice(["enhance::discarded_keys", ""]);
    expect(getNotices()).toEqual([]);
    expect(warn).toHaveBeenCalledWith("Failed to read the pending discarded keys notice", { detail: "gone" });
    warn.mockRestore();
  });

  it("three app-data notices in a row leave one warning", async () => {
    let n = 0;
    const h = handler({ take_service_owner_notice: () => `chown run ${++n}` });
    for (let i = 0; i < 3; i++) await h.notices.handleNotice(["service_core::app_data_not_owned", ""]);
    expect(getNotices()).toHaveLength(1);
    expect(getNotices()[0].i18n?.params).toMatchObject({ command: "chown run 3" });
  });

  it("core start-up error: a late answer is dropped; once the core runs, the same text shows again", async () => {
    const answers: ((v: unknown) => void)[] = [];
    const h = handler({ get_core_startup_error: () => new Promise((r) => answers.push(r)) });
    const failure = { kind: "serviceCoreStopped", detail: "exit status 2" };
    const first = h.notices.handleNotice(["core_start::error", ""]);
    const second = h.notices.handleNotice(["core_start::error", ""]);
    await vi.waitFor(() => expect(answers).toHaveLength(2));
    answers[1](failure);
    await second;
    answers[0]({ kind: "startFailed", detail: "older" });
    await first;
    expect(shownNotices().map((n) => n.text)).toEqual(["The service's core stopped unexpectedly exit status 2"]);
    // the same error again: not shown twice
    const again = h.notices.handleNotice(["core_start::error", ""]);
    await vi.waitFor(() => expect(answers).toHaveLength(3));
    answers[2](failure);
    await again;
    expect(getNotices()).toHaveLength(1);
    // an answer in flight when the core starts running is dropped, and the memory starts over
    const inFlight = h.notices.handleNotice(["core_start::error", ""]);
    await vi.waitFor(() => expect(answers).toHaveLength(4));
    h.notices.runStateChanged("Service");
    answers[3]({ kind: "startFailed", detail: "dropped" });
    await inFlight;
    h.notices.runStateChanged("NotRunning");
    const later = h.notices.handleNotice(["core_start::error", ""]);
    await vi.waitFor(() => expect(answers).toHaveLength(5));
    answers[4](failure);
    await later;
    expect(shownNotices().map((n) => n.text)).toEqual([
      "The service's core stopped unexpectedly exit status 2",
      "The service's core stopped unexpectedly exit status 2",
    ]);
  });

  it("core start-up error: nothing while the window cannot be seen, once when it can", async () => {
    let visible = false;
    setBridge(createDefaultStub({ get_core_startup_error: () => ({ kind: "startFailed", detail: "boom" }) }));
    const notices = createNoticeHandler({ navigate: () => undefined, windowShown: async () => visible });
    await notices.handleNotice(["core_start::error", ""]);
    expect(getNotices()).toHaveLength(0);
    visible = true;
    await notices.handleNotice(["core_start::error", ""]);
    await notices.handleNotice(["core_start::error", ""]);
    expect(shownNotices().map((n) => n.text)).toEqual(["Failed to start the core boom"]);
  });
});

describe("subscription and catch-up", () => {
  function Harness() {
    useZelto();
    useBackendEvents();
    return null;
  }

  it("listens to every event, then catches up in order; the window's focus asks for the start-up error", async () => {
    const stub = createDefaultStub({
      get_core_startup_error: () => null,
      take_dns_override_notice: () => false,
      take_webdav_account_notice: () => false,
      take_discarded_keys_notice: () => null,
      take_service_fallback_notice: () => null,
      take_service_repair_notice: () => false,
      take_service_owner_notice: () => null,
    });
    setBridge(stub);
    const view = render(
      <AppStoreProvider>
        <MemoryRouter>
          <Harness />
        </MemoryRouter>
      </AppStoreProvider>,
    );
    await waitFor(() => expect(stub.count("get_core_startup_error")).toBe(1));
    const order = stub.calls
      .map((c) => c.command)
      .filter((c) => c.startsWith("take_") || c === "get_core_startup_error");
    expect(order).toEqual([
      "take_dns_override_notice", "take_discarded_keys_notice", "take_service_fallback_notice", "take_service_repair_notice",
      "take_service_owner_notice", "get_core_startup_error", "take_webdav_account_notice",
    ]);
    expect(stub.count("get_runtime_state")).toBeGreaterThanOrEqual(2);
    expect(stub.count("get_zelto_config")).toBeGreaterThanOrEqual(1);
    act(() => void window.dispatchEvent(new Event("focus")));
    await waitFor(() => expect(stub.count("get_core_startup_error")).toBe(2));
    // events reach the table; after unmounting, nothing does
    act(() => stub.emit("zelto://notice-message", ["info", "from the back end"]));
    expect(shownNotices().map((n) => n.text)).toEqual(["from the back end"]);
    await act(async () => undefined);
    view.unmount();
    stub.emit("zelto://notice-message", ["info", "too late"]);
    expect(getNotices()).toHaveLength(1);
  });

  it("AsWritten: the start-up's lost WebDAV account is taken once at catch-up and stays until closed", async () => {
    let pending = true;
    const stub = createDefaultStub({
      get_core_startup_error: () => null,
      take_dns_override_notice: () => false,
      take_discarded_keys_notice: () => null,
      take_service_fallback_notice: () => null,
      take_service_repair_notice: () => false,
      take_service_owner_notice: () => null,
      take_webdav_account_notice: () => {
        const was = pending;
        pending = false;
        return was;
      },
    });
    setBridge(stub);
    render(
      <AppStoreProvider>
        <MemoryRouter>
          <Harness />
        </MemoryRouter>
      </AppStoreProvider>,
    );
    const text =
      "The saved WebDAV account could not be decrypted (the key file .encryption_key is missing, was replaced or is damaged), so it was cleared. Your other settings are kept. Enter the WebDAV account again in the backup settings.";
    await waitFor(() => expect(shownNotices().map((n) => [n.type, n.text, n.duration])).toEqual([["warning", text, 0]]));
    expect(stub.count("take_webdav_account_notice")).toBe(1);
    // It is no notice key of the contract: pushed as one, it is only logged.
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await createNoticeHandler({ navigate: () => undefined }).handleNotice(["webdav::account_unreadable", ""]);
    expect(warn).toHaveBeenCalledWith("未处理的通知状态: webdav::account_unreadable");
    warn.mockRestore();
    expect(getNotices()).toHaveLength(1);
  });
});

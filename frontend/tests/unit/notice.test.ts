import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import { changeLanguage, setCatalogLoaders } from "@/services/i18n";
import {
  applySidecarFailure, dismissNotice, errorText, getNotices, noticeFullText, noticeText, showNotice, truncateNoticeText,
} from "@/services/notice";

beforeAll(async () => {
  setCatalogLoaders(import.meta.glob("../../locales/*/*.json") as any);
  await changeLanguage("en");
});

const texts = () => getNotices().map((n) => noticeText(n));

describe("showNotice", () => {
  beforeEach(() => vi.useRealTimers());

  it("codes that a prompt handles answer an id but show nothing", () => {
    const a = showNotice.error({ code: "SYSPROXY_PRIVILEGE_REQUIRED", detail: "denied" });
    const b = showNotice.error("settings.feedback.errors.clash.restartFailed", { code: "SYSPROXY_SIDECAR_WHILE_SERVICE_READY", detail: "x" });
    const c = showNotice.error("x.y", { reason: { code: "SYSPROXY_PRIVILEGE_REQUIRED", detail: "d" } });
    expect([a, b, c].every((id) => typeof id === "number")).toBe(true);
    expect(getNotices()).toHaveLength(0);
  });

  it("a repeated code leaves one notice, the newer one", () => {
    showNotice.error({ code: "PROFILE_UPDATE_FAILED", detail: "first" });
    showNotice.info("plain text");
    const second = showNotice.error({ code: "PROFILE_UPDATE_FAILED", detail: "second" });
    expect(getNotices().map((n) => n.id)).toEqual([getNotices()[0].id, second]);
    expect(texts()).toEqual(["plain text", "Failed to update profile second"]);
  });

  it.each([
    ["a CommandError with a blank detail shows only its code's text",
      [{ code: "PROFILE_IMPORT_FAILED", detail: "   " }], "Failed to import profile"],
    ["a CommandError with an unknown code uses the generic prefix",
      [{ code: "NEW_CODE", detail: "boom" }], "The operation failed boom"],
    ["a translation key is translated", ["profiles.page.feedback.errors.onlyYaml"], "Only YAML Files Supported"],
    ["an ordinary sentence stays as it is", ["Could not reach the host. Try again."], "Could not reach the host. Try again."],
    ["a key with a coded failure takes the code's text as prefix",
      ["settings.feedback.errors.clash.stopFailed", { code: "CORE_RESTART_FAILED", detail: "port busy" }], "Failed to restart the core port busy"],
    ["a sentence with a failure is prefixed by the sentence", ["Saving went wrong:", new Error("disk full")], "Saving went wrong: disk full"],
    ["a descriptor with a failure", [{ key: "shared.feedback.notifications.common.saveFailed", params: { error: "x" } }, "timeout"],
      "Failed to save: x timeout"],
    ["extra parameters fill a key", ["shared.feedback.notifications.updateAvailable", { version: "2.0.3" }], "A new version is available: 2.0.3"],
    ["an Error alone shows its message", [new Error("broken pipe")], "broken pipe"],
    ["a plain object shows as JSON", [{ a: 1 }], '{"a":1}'],
    ["an unknown key is shown as the key", ["some.missing.key"], "some.missing.key"],
  ])("%s", (_name, args, expected) => {
    showNotice.error(...(args as [unknown, ...unknown[]]));
    expect(texts()).toEqual([expected]);
  });

  it("long details are cut to 500 code points, copying keeps them whole", () => {
    const detail = "é".repeat(300) + "😀".repeat(300);
    showNotice.error({ code: "CORE_START_FAILED", detail });
    const [n] = getNotices();
    const shown = noticeText(n);
    expect(Array.from(shown)).toHaveLength(501);
    expect(shown.endsWith("…")).toBe(true);
    expect(noticeFullText(n)).toBe(`Failed to start the core ${detail}`);
    expect(truncateNoticeText("a".repeat(499) + "  b")).toBe("a".repeat(499) + "…");
    expect(truncateNoticeText("short")).toBe("short");
  });

  it("durations: defaults per type, 0 keeps the notice until closed", () => {
    vi.useFakeTimers();
    showNotice.success("shared.feedback.notifications.saved");
    showNotice.error("kept", 0);
    const err = showNotice.error("eight seconds");
    expect(getNotices().map((n) => n.duration)).toEqual([3000, 0, 8000]);
    vi.advanceTimersByTime(3000);
    expect(texts()).toEqual(["kept", "eight seconds"]);
    vi.advanceTimersByTime(5000);
    expect(texts()).toEqual(["kept"]);
    vi.advanceTimersByTime(10 * 60 * 1000);
    expect(texts()).toEqual(["kept"]);
    dismissNotice(getNotices()[0].id);
    expect(getNotices()).toHaveLength(0);
    expect(err).toBeGreaterThan(0);
  });

  it("the sticky Sidecar failure follows revisions only upwards", () => {
    applySidecarFailure({ revision: 3, detail: "core crashed" });
    expect(getNotices()).toMatchObject([{ code: "SERVICE_SIDECAR_FAILED", duration: 0 }]);
    expect(texts()).toEqual(["Failed to continue with Sidecar core crashed"]);
    applySidecarFailure({ revision: 3, detail: null });
    applySidecarFailure({ revision: 2, detail: null });
    expect(getNotices()).toHaveLength(1);
    applySidecarFailure({ revision: 4, detail: null });
    expect(getNotices()).toHaveLength(0);
  });
});

describe("errorText", () => {
  it.each([
    ["text", "text"], [42, "42"], [true, "true"], [null, ""], [undefined, ""],
    [new Error("msg"), "msg"], [{ code: "X", detail: "d" }, "d"], [{ message: "m" }, "m"], [{ k: [1] }, '{"k":[1]}'],
  ])("%j", (value, expected) => expect(errorText(value)).toBe(expected));
  it("an Error without a message gives its name", () => {
    const e = new TypeError("");
    expect(errorText(e)).toBe("TypeError");
  });
});

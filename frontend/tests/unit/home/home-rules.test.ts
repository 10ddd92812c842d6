import { afterEach, describe, expect, it } from "vitest";

import {
  GROUP_KEY, checkIntervalMinutes, chooseGroup, delayStatus, formatUptime, groupTestUrl, knownMode, osInfoText, readStoredGroup,
  runningModeKey, usagePercent, writeStoredGroup,
} from "@/features/home/api/home-rules";
import type { ProxyViewData } from "@/features/proxies";

const S = "home.components.currentProxy.status.";
const view = (groups: [string, string, boolean?][], global: string | null = "GLOBAL"): ProxyViewData => ({
  schemaVersion: 1,
  groups: groups.map(([name, type, hidden]) => ({ name, type, hidden, members: [] })),
  global: global ? { name: global, type: "Selector", members: [] } : null,
  direct: null,
  records: {},
});

afterEach(() => localStorage.clear());

describe("current node", () => {
  it("delay statuses keep their fixed bounds", () => {
    const table: [number, string, string][] = [
      [-2, "testing", "text.secondary"], [-1, "untested", "text.secondary"], [1000000, "error", "error"],
      [0, "timeout", "error"], [10000, "timeout", "error"], [9999, "latencyHigh", "error"], [500, "latencyHigh", "error"],
      [499, "latencyMedium", "warning"], [300, "latencyMedium", "warning"], [299, "latencyGood", "info"], [200, "latencyGood", "info"],
      [199, "latencyExcellent", "success"], [1, "latencyExcellent", "success"],
    ];
    for (const [delay, key, colour] of table) expect([delay, delayStatus(delay)]).toEqual([delay, { key: `${S}${key}`, colour }]);
  });

  it("the group shown in each mode", () => {
    const groups = view([["Hidden Auto", "URLTest", true], ["Relay", "Relay"], ["Streaming", "Selector"], ["Proxy", "Selector"], ["Auto", "URLTest"]]);
    const table: [string, string, ProxyViewData | undefined, string | null, string | null, string | null][] = [
      ["first keyword group in view order, not first keyword", "rule", groups, null, null, "Proxy"],
      ["the group shown stays", "rule", groups, "Streaming", "Auto", "Streaming"],
      ["the stored choice", "rule", groups, null, "Auto", "Auto"],
      ["a stored group that is gone", "rule", groups, "Gone", "Gone too", "Proxy"],
      ["no keyword: the first selectable", "rule", view([["Relay", "Relay"], ["Media", "Selector"], ["Fallback", "Fallback"]]), null, null, "Media"],
      ["Chinese keyword", "rule", view([["Media", "Selector"], ["🚀 节点选择", "Selector"]]), null, null, "🚀 节点选择"],
      ["none selectable", "rule", view([["Relay", "Relay"]]), null, null, null],
      ["global names the view's global", "global", view([], "Global Group"), "Proxy", null, "Global Group"],
      ["global without one", "global", view([], null), null, null, "GLOBAL"],
      ["direct", "direct", groups, "Proxy", null, "DIRECT"],
    ];
    for (const [what, mode, v, shown, stored, want] of table) expect([what, chooseGroup(mode, v, shown, stored)]).toEqual([what, want]);
  });

  it("a choice under the plain key moves to the profile's key; writing clears the plain key", () => {
    localStorage.setItem(GROUP_KEY, "Proxy");
    expect(readStoredGroup("p1")).toBe("Proxy");
    expect(localStorage.getItem(`${GROUP_KEY}:p1`)).toBe("Proxy");
    expect(localStorage.getItem(GROUP_KEY)).toBeNull();
    expect(readStoredGroup("p2")).toBeNull();
    localStorage.setItem(GROUP_KEY, "Old");
    writeStoredGroup("p2", "Auto");
    expect([localStorage.getItem(`${GROUP_KEY}:p2`), localStorage.getItem(GROUP_KEY)]).toEqual(["Auto", null]);
    writeStoredGroup(undefined, "Media");
    expect(readStoredGroup(undefined)).toBe("Media");
  });

  it("the automatic check's interval in minutes and the test URL's order", () => {
    const table: [unknown, number][] = [[0.2, 1], [undefined, 5], [0, 5], [-3, 5], ["7", 5], [2.5, 3], [30, 30]];
    for (const [setting, want] of table) expect([setting, checkIntervalMinutes(setting)]).toEqual([setting, want]);
    expect(groupTestUrl(" ", " https://g/ ", "https://s/", "https://b/")).toBe("https://g/");
    expect(groupTestUrl("https://p/", "https://g/", "", "https://b/")).toBe("https://p/");
    expect(groupTestUrl(undefined, "", undefined, "https://b/")).toBe("https://b/");
  });
});

describe("cards' texts", () => {
  it("uptime, OS, usage, running mode and mode reports", () => {
    expect(formatUptime(3_725_000)).toBe("1:02:05");
    expect(formatUptime(0)).toBe("0:00:00");
    expect(formatUptime(90_061_000)).toBe("25:01:01");
    expect(osInfoText("Debian", "debian 12 (bookworm)")).toBe("Debian 12 (bookworm)");
    expect(osInfoText("Linux", "6.1.0")).toBe("Linux 6.1.0");
    expect(osInfoText("Windows", "Windows")).toBe("Windows");
    expect([usagePercent(10, 0), usagePercent(10, undefined), usagePercent(300, 200), usagePercent(50, 200)]).toEqual([0, 0, 100, 25]);
    const b = "home.components.systemInfo.badges.";
    expect([runningModeKey("NotRunning", true), runningModeKey("Sidecar", true), runningModeKey("Service", true), runningModeKey("Sidecar", false), runningModeKey("Service", false)])
      .toEqual([`${b}notRunning`, `${b}adminMode`, `${b}adminServiceMode`, `${b}sidecarMode`, `${b}serviceMode`]);
    expect([knownMode("Global"), knownMode("script"), knownMode(undefined)]).toEqual(["global", null, null]);
  });
});

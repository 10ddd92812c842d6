import { act } from "react";
import { cleanup, screen, waitFor } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

import { changeLanguage } from "@/services/i18n";
import { setZeltoSnapshot } from "@/services/zelto";
import { ClashModeCard } from "@/features/home/components/ClashModeCard";
import { CurrentProxyCard } from "@/features/home/components/CurrentProxyCard";
import { ProfileInfoCard } from "@/features/home/components/ProfileInfoCard";
import SystemInfoCard from "@/features/home/components/SystemInfoCard";
import { loadEnglish, mount } from "../settings/page-fixture";

beforeAll(loadEnglish);

const GB = 1024 ** 3;
const profiles = (extra: object) => () => ({
  current: "p1",
  items: [{ uid: "p1", type: "remote", name: "TOLVANEVPN", url: "https://x/", updated: 1_700_000_000, extra, option: {} }],
});

describe("profile card", () => {
  const table: [string, object, string][] = [
    ["a total of 0 shows 0 %", { upload: GB, download: GB, total: 0 }, "0%"],
    ["use above the total shows 100 %", { upload: 3 * GB, download: 2 * GB, total: 4 * GB }, "100%"],
    ["a quarter used", { upload: GB, download: 0, total: 4 * GB }, "25%"],
  ];
  for (const [what, extra, want] of table)
    it(what, async () => {
      mount(<MemoryRouter><ProfileInfoCard /></MemoryRouter>, { get_profiles: profiles(extra) });
      expect(await screen.findByTestId("profile-percent")).toHaveProperty("textContent", want);
    });
});

const VIEW = {
  schemaVersion: 1,
  groups: [
    { name: "Proxy", type: "Selector", now: "HK", members: [{ kind: "node", name: "HK", recordId: "r1" }, { kind: "node", name: "JP", recordId: "r2" }] },
    { name: "Auto", type: "URLTest", now: "JP", members: [{ kind: "node", name: "JP", recordId: "r2" }] },
  ],
  global: { name: "GLOBAL", type: "Selector", now: "Proxy", members: [{ kind: "group", name: "Proxy" }] },
  direct: "rd",
  records: {
    r1: { recordId: "r1", name: "HK", type: "Shadowsocks", source: { kind: "core", proxyName: "HK" }, udp: true },
    r2: { recordId: "r2", name: "JP", type: "Vmess", source: { kind: "core", proxyName: "JP" } },
    rd: { recordId: "rd", name: "DIRECT", type: "Direct", source: { kind: "core", proxyName: "DIRECT" } },
  },
};

describe("current-node card", () => {
  it("rule mode with Proxy then Auto and no stored choice shows Proxy and stores it per profile", async () => {
    mount(<MemoryRouter><CurrentProxyCard /></MemoryRouter>, {
      get_proxy_view: () => VIEW,
      get_profiles: profiles({}),
      "plugin:mihomo|get_base_config": () => ({ mode: "rule" }),
    });
    expect((await screen.findByTestId("current-node")).textContent).toBe("HK");
    expect(screen.getByTestId("delay-chip")).toBeTruthy();
    await waitFor(() => expect(localStorage.getItem("clash-zelto-selected-proxy-group:p1")).toBe("Proxy"));
  });

  it("direct mode shows the DIRECT record without a delay chip and disables the drop-downs and the check", async () => {
    mount(<MemoryRouter><CurrentProxyCard /></MemoryRouter>, {
      get_proxy_view: () => VIEW,
      get_profiles: profiles({}),
      "plugin:mihomo|get_base_config": () => ({ mode: "direct" }),
    });
    expect((await screen.findByTestId("current-node")).textContent).toBe("DIRECT");
    expect(screen.queryByTestId("delay-chip")).toBeNull();
    expect(screen.getByTestId("proxy-check")).toHaveProperty("disabled", true);
    for (const id of ["group-select", "proxy-select"])
      expect(screen.getByTestId(id).querySelector("[role=combobox]")?.getAttribute("aria-disabled")).toBe("true");
  });
});

describe("mode card", () => {
  it("a core reporting another mode falls back to the mode query", async () => {
    mount(<MemoryRouter><ClashModeCard /></MemoryRouter>, {
      "plugin:mihomo|get_base_config": () => ({ mode: "script" }),
      get_clash_mode: () => "global",
      get_runtime_config: () => ({ mode: "direct" }),
    });
    await waitFor(() => expect(screen.getByTestId("mode-global").getAttribute("aria-pressed")).toBe("true"));
    expect(screen.getByTestId("mode-description").textContent).toBe("All traffic goes through the selected proxy");
  });
});

describe("system card", () => {
  it("a version repeating the system name shows it once; Service mode's row is not a link", async () => {
    mount(<MemoryRouter><SystemInfoCard /></MemoryRouter>, {
      get_system_info: () => ({ system_name: "Debian", system_version: "Debian 12" }),
      get_zelto_config: () => ({ enable_auto_launch: true }),
      get_runtime_state: () => ({ mode: "Service", isAdmin: false }),
    });
    await waitFor(() => expect(screen.getByTestId("info-os").textContent).toContain("Debian 12"));
    expect(screen.getByTestId("info-os").textContent).not.toContain("Debian Debian");
    expect(screen.getByTestId("auto-launch").textContent).toBe("Enabled");
    await waitFor(() => expect(screen.getByTestId("running-mode").textContent).toBe("Service Mode"));
    expect(getComputedStyle(screen.getByTestId("running-mode")).cursor).toBe("default");
  });
});

describe("KeptDateTexts", () => {
  afterEach(async () => {
    // The card unmounted first: a language or settings change would re-render it after the test.
    cleanup();
    setZeltoSnapshot(undefined);
    await changeLanguage("en");
  });

  // The time of the last update check in the interface's language, whatever the browser's own is.
  it.each([
    ["en", "12/27/2026, 5:30:03 PM"],
    ["zh", "2026/12/27 17:30:03"],
    ["de", "27.12.2026, 17:30:03"],
    ["jp", "2026/12/27 17:30:03"],
  ])("%s shows the last check as %s", async (language, shown) => {
    await changeLanguage(language);
    localStorage.setItem("last_check_update", String(new Date(2026, 11, 27, 17, 30, 3).getTime()));
    setZeltoSnapshot({ auto_check_update: false });
    mount(<MemoryRouter><SystemInfoCard /></MemoryRouter>, {
      get_zelto_config: () => ({ auto_check_update: false }),
      get_system_info: () => ({ system_name: "Linux", system_version: "6.1" }),
    });
    await waitFor(() => expect(screen.getByTestId("last-check").textContent).toBe(shown));
  });
});

describe("system card's first update check", () => {
  // The settings are known at the first render, as after the window's start-up read.
  afterEach(() => void setZeltoSnapshot(undefined));

  it("with automatic checks on and no stored check it stores the time and checks once 5 s later", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    setZeltoSnapshot({ auto_check_update: true });
    let checks = 0;
    mount(<MemoryRouter><SystemInfoCard /></MemoryRouter>, {
      get_zelto_config: () => ({ auto_check_update: true }),
      get_system_info: () => ({ system_name: "Linux", system_version: "6.1" }),
      "plugin:updater|check": () => {
        checks++;
        return null;
      },
    });
    await screen.findByTestId("card-systeminfo");
    await waitFor(() => expect(localStorage.getItem("last_check_update")).not.toBeNull());
    const before = checks;
    await act(() => vi.advanceTimersByTimeAsync(4900));
    expect(checks).toBe(before);
    await act(() => vi.advanceTimersByTimeAsync(200));
    await waitFor(() => expect(checks).toBe(before + 1));
  });

  it("a stored check time means no check of its own", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    localStorage.setItem("last_check_update", "1700000000000");
    setZeltoSnapshot({ auto_check_update: false });
    let checks = 0;
    mount(<MemoryRouter><SystemInfoCard /></MemoryRouter>, {
      get_zelto_config: () => ({ auto_check_update: false }),
      "plugin:updater|check": () => void checks++,
    });
    await screen.findByTestId("card-systeminfo");
    await act(() => vi.advanceTimersByTimeAsync(6000));
    expect(checks).toBe(0);
  });
});

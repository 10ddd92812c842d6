import { beforeAll, describe, expect, it } from "vitest";

import { changeLanguage, setCatalogLoaders } from "@/services/i18n";
import { checkInfoPorts, effectiveMixedPort } from "@/services/core-config";
import { convertFileSrc, iconCacheName } from "@/features/profiles/api/icon-cache";
import { createSystemProxyToggler } from "@/features/settings/api/system-proxy-toggler";
import { compareVersions, isOfferedUpdate, offeredVersion } from "@/features/settings/api/update-check";
import { systemProxyAddress } from "@/services/app-data";
import { DEFAULT_MENU_ORDER, moveMenuEntry, NAVIGATION_TABS, normalizeMenuOrder } from "@/layout/navigation";
import { customCss, rootVariables } from "@/layout/theme";
import { pushSample, trafficY } from "@/layout/TrafficGraph";
import { formatBytes } from "@/utils/format";
import { isBlockedKey } from "@/utils/keys";

beforeAll(async () => {
  setCatalogLoaders(import.meta.glob("../../locales/*/*.json") as any);
  await changeLanguage("en");
});

describe("shared data rules", () => {
  it("effective mixed port: first valid candidate, else 7897", () => {
    expect(effectiveMixedPort([undefined, null, 0, 70000, 1.5, "7890"])).toBe(7897);
    expect(effectiveMixedPort([undefined, 7890, 7891])).toBe(7890);
  });

  it("patchInfo's port rule", () => {
    expect(checkInfoPorts({ "mixed-port": 80 })).toBe("The port must be at least 1000");
    expect(checkInfoPorts({ port: 70000 })).toBe("The port must be at most 65535");
    expect(checkInfoPorts({ "mixed-port": 7890, secret: "s" })).toBeNull();
  });

  it("update versions", () => {
    expect(isOfferedUpdate("2.0.2", "2.0.2")).toBe(false);
    expect(isOfferedUpdate("2.0.3", "2.0.2")).toBe(true);
    expect(isOfferedUpdate("2.0.2", "2.0.2+7")).toBe(true);
    expect(isOfferedUpdate("2.0.3-beta.1", "2.0.3")).toBe(false);
    expect(compareVersions("1.0.0-alpha.2", "1.0.0-alpha.10")).toBe(-1);
    expect(compareVersions("10.0.0", "9.9.9")).toBe(1);
    expect(offeredVersion({ version: "v2.1.0" })).toBe("2.1.0");
    expect(offeredVersion({ version: "TolvaneVPN v2.1.0 release" })).toBe("2.1.0");
    expect(offeredVersion({ version: "latest" }, { tag_name: "v3.0.0" })).toBe("3.0.0");
  });

  it("system proxy address", () => {
    expect(systemProxyAddress(undefined, undefined, 7897)).toBe("-");
    expect(systemProxyAddress({ proxy_auto_config: true, proxy_host: "localhost" }, { enable: true, server: "x:1", bypass: "" }, 7890)).toBe("localhost:7890");
    expect(systemProxyAddress({}, { enable: true, server: "127.0.0.1:8080", bypass: "" }, 7890)).toBe("127.0.0.1:8080");
    expect(systemProxyAddress({}, { enable: true, server: ":8080", bypass: "" }, 7890)).toBe("127.0.0.1:7890");
  });

  it("toggling on, off, on quickly applies the first and the last wish", async () => {
    const applied: boolean[] = [];
    let release!: () => void;
    const toggle = createSystemProxyToggler({
      apply: async (v) => {
        applied.push(v);
        if (applied.length === 1) await new Promise<void>((r) => (release = r));
      },
      afterOff: async () => {},
      setOptimistic: () => {},
      refresh: async () => {},
    });
    const first = toggle(true);
    toggle(false);
    toggle(true);
    release();
    await first;
    expect(applied).toEqual([true, true]);
  });

  it("icon cache names", () => expect(iconCacheName("group", "https://127.0.0.1/icons/a.png?x=1")).toBe("group-a.png"));
  it("local files go through the shell's asset scheme, or the headless shell's route", () => {
    expect(convertFileSrc("/home/u/icons/a b.png")).toBe("asset://localhost/%2Fhome%2Fu%2Ficons%2Fa%20b.png");
    window.__TOLVANE_HEADLESS__ = { ipc: "/ipc", asset: "/asset/" };
    try {
      expect(convertFileSrc("/home/u/a.png")).toBe("/asset/%2Fhome%2Fu%2Fa.png");
    } finally {
      delete window.__TOLVANE_HEADLESS__;
    }
  });
});

describe("layout rules", () => {
  it("menu order from the settings", () => {
    expect(normalizeMenuOrder(["/proxies", "/nowhere", "/proxies", "/user"])).toEqual([
      "/proxies", "/user", ...DEFAULT_MENU_ORDER.filter((p) => p !== "/proxies" && p !== "/user"),
    ]);
    const shown = normalizeMenuOrder([]).filter((p) => NAVIGATION_TABS.find((t) => t.path === p)!.inMenu);
    expect(shown).toEqual(["/", "/plans", "/proxies", "/sites", "/user", "/more"]);
    expect(moveMenuEntry(DEFAULT_MENU_ORDER, 2, 2)).toBeNull();
    expect(moveMenuEntry(DEFAULT_MENU_ORDER, 2, 99)).toBeNull();
    expect(moveMenuEntry(DEFAULT_MENU_ORDER, 2, null)).toBeNull();
    expect(moveMenuEntry(["/a", "/b", "/c"], 0, 2)).toEqual(["/b", "/c", "/a"]);
  });

  it("custom CSS is scoped unless it holds an at-rule that cannot be", () => {
    expect(customCss("   ", true)).toBe("");
    expect(customCss("@import url(x.css); body{}", true)).toBe("@import url(x.css); body{}");
    expect(customCss("@FONT-FACE {}", true)).toBe("@FONT-FACE {}");
    expect(customCss("body{color:red}", true)).toMatch(/^@scope \(\[data-css-injection-root\]\) to /);
    expect(customCss("body{color:red}", false)).toBe("body{color:red}");
    expect(rootVariables("dark", "#0A84FF")["--background-color-alpha"]).toBe("rgba(10, 132, 255, 0.1)");
  });

  it("traffic graph geometry and buffer", () => {
    expect(trafficY(0, 70)).toBe(69);
    expect(trafficY(10, 70)).toBe(60);
    expect(trafficY(1024, 70)).toBe(40);
    expect(trafficY(10485761, 70)).toBe(1);
    const idle = Array.from({ length: 32 }, () => ({ up: 0, down: 0, upTotal: 0, downTotal: 0 }));
    expect(pushSample(idle, null)).toBe(idle);
    let b = pushSample(idle, { up: 5, down: 0, upTotal: 5, downTotal: 0 });
    expect(b).toHaveLength(33);
    b = pushSample(b, null);
    expect(b).toHaveLength(33);
    expect(b[31].up).toBe(5);
  });

  it.each([
    [0, ["0.00", "B"]], [1536, ["1.50", "KB"]], [NaN, ["NaN", ""]], [1023, ["1023", "B"]], [1024 ** 3 * 5.5, ["5.50", "GB"]],
  ])("formatBytes(%s)", (v, expected) => expect(formatBytes(v as number)).toEqual(expected));

  it("blocked keys", () => {
    const k = (key: string, mods: Partial<KeyboardEvent> = {}) => isBlockedKey({ key, altKey: false, ctrlKey: false, metaKey: false, ...mods });
    expect([k("F5"), k("r", { ctrlKey: true }), k("P", { metaKey: true }), k("ArrowLeft", { altKey: true })]).toEqual([true, true, true, true]);
    expect([k("c", { ctrlKey: true }), k("v", { ctrlKey: true }), k("r"), k("F6")]).toEqual([false, false, false, false]);
  });
});

describe("update check", () => {
  it("the running version is no update and its resource is closed; a newer one is offered", async () => {
    const { runUpdateCheck } = await import("@/features/settings/api/update-check");
    const { setBridge } = await import("@/services/ipc");
    const { createCommandStub } = await import("@/services/stub");
    let offered = "2.0.2";
    const stub = createCommandStub({
      "plugin:updater|check": () => ({ version: offered, rid: 7 }),
      "plugin:resources|close": () => null,
    });
    setBridge(stub);
    expect(await runUpdateCheck("2.0.2")).toBeNull();
    expect(stub.calls.at(-1)).toEqual({ command: "plugin:resources|close", args: { rid: 7 } });
    offered = "v2.0.3";
    expect(await runUpdateCheck("2.0.2")).toMatchObject({ version: "2.0.3" });
    expect(Number(localStorage.getItem("last_check_update"))).toBeGreaterThan(0);
    stub.on("plugin:app|version", () => "2.0.3");
    expect(await runUpdateCheck()).toBeNull(); // the running version is the one the shell answers
    stub.on("plugin:app|version", () => "2.0.2");
    expect(await runUpdateCheck()).toMatchObject({ version: "2.0.3" });
    stub.on("plugin:updater|check", () => null);
    expect(await runUpdateCheck("2.0.2")).toBeNull();
  });
});

describe("system proxy toggle failures", () => {
  it("a failure restores the value held before the toggle and drops later wishes", async () => {
    let cached: boolean | undefined = true;
    const applied: boolean[] = [];
    const toggle = createSystemProxyToggler({
      apply: async (v) => {
        applied.push(v);
        throw { code: "SYSPROXY_SYSTEM_CALL_FAILED", detail: "denied" };
      },
      afterOff: async () => {},
      setOptimistic: (v) => (cached = v),
      refresh: async () => {},
      current: () => cached,
    });
    const run = toggle(false);
    void toggle(true).catch(() => {});
    await expect(run).rejects.toMatchObject({ code: "SYSPROXY_SYSTEM_CALL_FAILED" });
    expect(applied).toEqual([false]);
    expect(cached).toBe(true);
  });
});

import { act, fireEvent, renderHook, screen, waitFor, within } from "@testing-library/react";
import { SWRConfig } from "swr";
import { beforeAll, describe, expect, it } from "vitest";

import { SettingsDialogsContext } from "@/features/settings";
import { SettingsPage } from "@/features/settings/components/SettingsPage";
import { AdvancedSection } from "@/features/settings/components/AdvancedSection";
import { DnsOverwriteRow } from "@/features/settings/components/DnsOverwriteRow";
import { RuntimeSection } from "@/features/settings/components/RuntimeSection";
import { SystemSection } from "@/features/settings/components/SystemSection";
import { useClash } from "@/services/core-config";
import { setBridge } from "@/services/ipc";
import { showNotice } from "@/services/notice";
import { pendingServicePrompt } from "@/services/pending-service-prompt";
import { createDefaultStub } from "@/services/stub";
import { deferred, loadEnglish, mount, notices, recordingDialogs, runState } from "./page-fixture";

beforeAll(loadEnglish);

const page = () => <SettingsPage startPages={[{ path: "/", label: "layout.components.navigation.tabs.home" }]} />;
// One section alone where a test needs no more: the whole page is slow to render on a busy machine.
const runtime = () => <RuntimeSection onError={(e) => showNotice.error(e)} />;
const system = () => <SystemSection onError={(e) => showNotice.error(e)} />;
const switchOf = (label: string) => screen.getByRole("checkbox", { name: label }) as HTMLInputElement;

describe("core patches queue", () => {
  it("a second patch during a slow first is sent after it, and each call settles after its own patch", async () => {
    const gate = deferred();
    // Each patch as it reached the program, with whether the first had been answered by then.
    const sent: { payload: unknown; firstAnswered: boolean }[] = [];
    let firstAnswered = false;
    const stub = createDefaultStub({
      patch_clash_config: async ({ payload }) => {
        sent.push({ payload, firstAnswered });
        if (sent.length === 1) await gate.promise;
        return null;
      },
    });
    setBridge(stub);
    const { result } = renderHook(() => useClash(), { wrapper: ({ children }) => <SWRConfig value={{ dedupingInterval: 0 }}>{children}</SWRConfig> });
    let secondSettledAfter = 0;
    let first!: Promise<unknown>;
    let second!: Promise<unknown>;
    act(() => {
      first = result.current.patchClash({ ipv6: true });
      second = result.current.patchClash({ "allow-lan": true }).then(() => (secondSettledAfter = sent.length));
    });
    await waitFor(() => expect(sent.length).toBeGreaterThan(0));
    firstAnswered = true;
    await act(async () => {
      gate.resolve();
      await first;
      await second;
    });
    expect(sent).toEqual([
      { payload: { ipv6: true }, firstAnswered: false },
      { payload: { "allow-lan": true }, firstAnswered: true },
    ]);
    expect(secondSettledAfter).toBe(2);
  });
});

describe("the cached runtime configuration", () => {
  it("keeps the settings the window reads and drops the subscription's lists", async () => {
    const config = {
      "mixed-port": 7890,
      mode: "rule",
      tun: { enable: true, stack: "gvisor" },
      tunnels: [{ network: ["tcp"], address: "127.0.0.1:6553", target: "1.1.1.1:53" }],
      proxies: [{ name: "P1", type: "ss" }],
      "proxy-groups": [{ name: "G", type: "select", proxies: ["P1"] }],
      "proxy-providers": { p: { type: "http" } },
      rules: ["MATCH,G"],
      "rule-providers": { r: { type: "http" } },
      "sub-rules": { s: ["MATCH,DIRECT"] },
    };
    setBridge(createDefaultStub({ get_runtime_config: () => config }));
    const { result } = renderHook(() => useClash(), { wrapper: ({ children }) => <SWRConfig value={{ provider: () => new Map(), dedupingInterval: 0 }}>{children}</SWRConfig> });
    await waitFor(() => expect(result.current.clash).toBeDefined());
    expect(result.current.clash).toEqual({ "mixed-port": 7890, mode: "rule", tun: config.tun, tunnels: config.tunnels });
  });
});

describe("settings page rows", () => {
  it("two quick clicks on a core switch end at the first click's value", async () => {
    const gate = deferred();
    let config: Record<string, unknown> = { "mixed-port": 7897, "allow-lan": false };
    const { stub } = mount(runtime(), {
      get_runtime_config: () => config,
      patch_clash_config: async ({ payload }) => {
        await gate.promise;
        config = { ...config, ...(payload as object) };
        return null;
      },
    });
    await waitFor(() => expect(stub.count("get_runtime_config")).toBeGreaterThan(0));
    const allowLan = switchOf("allow-lan");
    fireEvent.click(allowLan);
    fireEvent.click(allowLan);
    await act(async () => gate.resolve());
    await waitFor(() => expect(switchOf("allow-lan").checked).toBe(true));
    expect(stub.calls.filter((c) => c.command === "patch_clash_config").map((c) => c.args.payload)).toEqual([{ "allow-lan": true }]);
  });

  it('a stored "warn" shows Warning; choosing error sets the logs filter to ERROR before the core is patched', async () => {
    let filterAtPatch: string | null = null;
    mount(runtime(), {
      get_runtime_config: () => ({ "log-level": "warn" }),
      patch_clash_config: () => {
        filterAtPatch = JSON.parse(localStorage.getItem("clash-log") ?? "{}").logLevel;
        return null;
      },
    });
    const select = await screen.findByRole("combobox", { name: "log-level" });
    await waitFor(() => expect(select.textContent).toBe("Warning"));
    fireEvent.mouseDown(select);
    fireEvent.click(within(screen.getByRole("listbox")).getByText("Error"));
    await waitFor(() => expect(filterAtPatch).toBe("ERROR"));
  });

  it("a rejected Auto Launch patch leaves the switch and the cached record off", async () => {
    mount(system(), { patch_zelto_config: () => Promise.reject({ code: "SETTINGS_WRITE_FAILED", detail: "disk full" }) });
    const sw = await waitFor(() => switchOf("auto-launch"));
    fireEvent.click(sw);
    await waitFor(() => expect(notices().some((n) => n.includes("disk full"))).toBe(true));
    expect(switchOf("auto-launch").checked).toBe(false);
  });

  it("the port row shows the effective mixed port, 7897 when nothing gives one", async () => {
    mount(runtime(), {
      get_runtime_config: () => ({}),
      get_zelto_config: () => ({ language: "en" }),
      get_clash_info: () => ({ server: "127.0.0.1:9097" }),
      "plugin:mihomo|get_base_config": () => ({}),
    });
    const field = (await screen.findByLabelText("port-config")) as HTMLInputElement;
    expect(field.value).toBe("7897");
  });
});

describe("DNS Overwrite row", () => {
  it("with no profile it is off and disabled", async () => {
    mount(<DnsOverwriteRow />, { get_profiles: () => ({ current: null, items: [] }), get_zelto_config: () => ({ enable_dns_settings: true }) });
    const sw = await waitFor(() => switchOf("dns-overwrite"));
    await waitFor(() => expect(sw.disabled).toBe(true));
    expect(sw.checked).toBe(false);
  });

  it("confirmation_required opens the prompt; Keep disabled stays off; Enable anyway sends the answer's source", async () => {
    let zelto: Record<string, unknown> = { language: "en", profile_dns_settings: {} };
    const { stub } = mount(<DnsOverwriteRow />, {
      get_zelto_config: () => zelto,
      set_dns_override: ({ profileUid, enabled, confirmation }) => {
        if (enabled && confirmation === undefined) return { status: "confirmation_required", source: { kind: "profile-dns" } };
        zelto = { ...zelto, profile_dns_settings: { [profileUid as string]: { enabled } } };
        return { status: "applied" };
      },
    });
    await waitFor(() => expect(switchOf("dns-overwrite").disabled).toBe(false));
    fireEvent.click(switchOf("dns-overwrite"));
    expect(await screen.findByText("Enable DNS Overwrite?")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Keep disabled" }));
    await waitFor(() => expect(screen.queryByText("Enable DNS Overwrite?")).toBeNull());
    expect(switchOf("dns-overwrite").checked).toBe(false);

    fireEvent.click(switchOf("dns-overwrite"));
    fireEvent.click(await screen.findByRole("button", { name: "Enable anyway" }));
    await waitFor(() => expect(switchOf("dns-overwrite").checked).toBe(true));
    const last = stub.calls.filter((c) => c.command === "set_dns_override").at(-1)!;
    expect(last.args).toEqual({ profileUid: "Rk1Tn4x0", enabled: true, confirmation: { kind: "profile-dns" } });
  });
});

describe("system proxy and TUN switches", () => {
  it("system proxy on while the core is not running springs back with the core-not-ready notice", async () => {
    const { stub } = mount(system(), { get_runtime_state: () => runState({ mode: "NotRunning" }) });
    await waitFor(() => expect(stub.count("get_runtime_state")).toBeGreaterThan(0));
    await new Promise((r) => setTimeout(r, 20));
    const sw = switchOf("System Proxy");
    fireEvent.click(sw);
    await waitFor(() => expect(notices().some((n) => n.startsWith("The core is not running"))).toBe(true));
    expect(switchOf("System Proxy").checked).toBe(false);
    expect(stub.count("patch_zelto_config")).toBe(0);
  });

  it("TUN on without the service springs back and asks for the service with the switch to restore", async () => {
    mount(system());
    const sw = await waitFor(() => switchOf("Tun Mode"));
    expect(screen.getByTestId("tun-unavailable")).toBeTruthy();
    fireEvent.click(sw);
    await waitFor(() => expect(pendingServicePrompt.read()).toEqual({ reason: "tunNeedsService", restore: { enable_tun_mode: true } }));
    expect(switchOf("Tun Mode").checked).toBe(false);
    pendingServicePrompt.clear();
  });

  it("TUN on with the service available is stored and the row turns active", async () => {
    let zelto: Record<string, unknown> = { language: "en" };
    mount(system(), {
      get_runtime_state: () => runState({ mode: "Service", tunCapable: true }),
      get_zelto_config: () => zelto,
      patch_zelto_config: ({ payload }) => {
        zelto = { ...zelto, ...(payload as object) };
        return null;
      },
    });
    // Compared as a flag: printing a node still there walks React's props on it, which React warns of.
    await waitFor(() => expect(screen.queryByTestId("tun-unavailable") === null).toBe(true));
    fireEvent.click(switchOf("Tun Mode"));
    await waitFor(() => expect(screen.getByTestId("row-tun").dataset.active).toBe("true"));
    expect(zelto.enable_tun_mode).toBe(true);
  });
});

describe("rows that open the application dialogs", { timeout: 60000 }, () => {
  it("each row calls its opener; an offered update opens the update dialog with it, even with automatic checks off", async () => {
    const { opened, dialogs } = recordingDialogs();
    mount(<SettingsDialogsContext.Provider value={dialogs}>{page()}</SettingsDialogsContext.Provider>, {
      get_zelto_config: () => ({ language: "en", auto_check_update: false }),
      "plugin:app|version": () => "1.0.0",
      "plugin:updater|check": () => ({ version: "1.1.0", rid: 7 }),
    });
    for (const label of ["Theme Setting", "Layout Setting", "Miscellaneous", "Hotkey Setting", "Backup Setting", "LightWeight Mode Settings"])
      fireEvent.click(await screen.findByText(label));
    fireEvent.click(screen.getByText("Check for Updates"));
    await waitFor(() => expect(opened.at(-1)?.[0]).toBe("update"));
    expect(opened.map((o) => o[0])).toEqual(["theme", "layout", "misc", "hotkeys", "backup", "lightweight", "update"]);
    expect((opened.at(-1)![1] as { version: string }).version).toBe("1.1.0");
  });

  it("no update offered: the latest-version notice", async () => {
    mount(<AdvancedSection onError={(e) => showNotice.error(e)} />);
    fireEvent.click(await screen.findByText("Check for Updates"));
    await waitFor(() => expect(notices()).toContain("Currently on the Latest Version"));
  });
});

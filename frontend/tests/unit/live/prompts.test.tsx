import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it } from "vitest";

import { PrivilegePrompt } from "@/layout/PrivilegePrompt";
import { ServiceMigrationPrompt, migrationAction, sidecarChoiceOffered } from "@/layout/ServiceMigrationPrompt";
import { AppStoreProvider } from "@/services/app-store";
import { changeLanguage, setCatalogLoaders } from "@/services/i18n";
import { setBridge } from "@/services/ipc";
import { getNotices, noticeText } from "@/services/notice";
import { pendingServicePrompt } from "@/services/pending-service-prompt";
import { createDefaultStub, type StubHandler } from "@/services/stub";
import type { PendingFailure, RuntimeState } from "@/services/types";

beforeAll(async () => {
  setCatalogLoaders(import.meta.glob("../../../locales/*/*.json") as never);
  await changeLanguage("en");
});
afterEach(() => pendingServicePrompt.clear());

const state = (over: Partial<RuntimeState>): RuntimeState => ({
  mode: "NotRunning", service: "versionMismatch", serviceUnavailableReason: null, pendingAction: null, sidecarAllowed: false,
  isAdmin: false, opInFlight: false, serviceUsable: false, tunCapable: false, serviceNeedsAttention: true, ...over,
});
const texts = () => getNotices().map((n) => noticeText(n));

function mount(node: React.ReactNode, handlers: Record<string, StubHandler>) {
  const stub = createDefaultStub(handlers);
  setBridge(stub);
  render(<AppStoreProvider>{node}</AppStoreProvider>);
  return stub;
}

describe("service migration prompt: choice of action and of the Sidecar way out", () => {
  it.each([
    ["pending install", { pendingAction: "install" }, false, "install"],
    ["refresh failed", {}, true, "repair"],
    ["unavailable", { service: "unavailable" }, false, "repair"],
    ["not installed", { service: "notInstalled" }, false, "install"],
    ["older service", { service: "versionMismatch" }, false, "reinstall"],
  ])("%s gives %s", (_w, over, failed, action) => expect(migrationAction(state(over), failed)).toBe(action));

  it.each([
    ["older service, core not running, Sidecar not allowed", {}, true],
    ["Sidecar allowed", { sidecarAllowed: true }, false],
    ["core running", { mode: "Sidecar" }, false],
    ["pending install while running as Sidecar", { pendingAction: "install", mode: "Sidecar" }, true],
    ["pending reinstall", { pendingAction: "reinstall" }, false],
    ["service in another state", { service: "running" }, false],
  ])("%s: offered %s", (_w, over, offered) => expect(sidecarChoiceOffered(state(over), false, false)).toBe(offered));
});

describe("service migration prompt", () => {
  it("opens by itself; Continue with Sidecar runs once and releases the prompt after the run-state read", async () => {
    let current = state({});
    let release!: () => void;
    const stub = mount(<ServiceMigrationPrompt />, {
      get_runtime_state: () => current,
      continue_with_sidecar: () =>
        new Promise<null>((r) => {
          release = () => {
            current = state({ mode: "Sidecar", serviceNeedsAttention: false, sidecarAllowed: true });
            r(null);
          };
        }),
    });
    expect(await screen.findByText("Service update required")).toBeTruthy();
    expect(screen.getByText(/The system service used by this version has changed/)).toBeTruthy();
    const sidecar = screen.getByRole("button", { name: "Continue with Sidecar" });
    fireEvent.click(sidecar);
    fireEvent.click(sidecar);
    await waitFor(() => expect(stub.count("continue_with_sidecar")).toBe(1));
    expect(screen.getByText("Checking the service…")).toBeTruthy();
    const reads = stub.count("get_runtime_state");
    await act(async () => release());
    await waitFor(() => expect(screen.queryByText("Service update required")).toBeNull());
    expect(stub.count("get_runtime_state")).toBe(reads + 1);
    expect(stub.count("continue_with_sidecar")).toBe(1);
  });

  it("a failing Continue with Sidecar shows its error and keeps the prompt", async () => {
    const stub = mount(<ServiceMigrationPrompt />, {
      get_runtime_state: () => state({}),
      continue_with_sidecar: () => Promise.reject({ code: "SERVICE_SIDECAR_FAILED", detail: "core binary missing" }),
    });
    fireEvent.click(await screen.findByRole("button", { name: "Continue with Sidecar" }));
    await waitFor(() => expect(texts()).toEqual(["Could not switch to Sidecar mode: core binary missing"]));
    expect(stub.count("continue_with_sidecar")).toBe(1);
    expect(screen.getByText("Service update required")).toBeTruthy();
  });

  it("reinstall, restart, the success notice, and the prompt closes", async () => {
    let current = state({});
    const stub = mount(<ServiceMigrationPrompt />, {
      get_runtime_state: () => current,
      reinstall_service: () => ({ status: "installed" }),
      restart_core: () => {
        current = state({ mode: "Service", service: "running", serviceNeedsAttention: false, serviceUsable: true });
        return null;
      },
    });
    fireEvent.click(await screen.findByRole("button", { name: "Reinstall service" }));
    await waitFor(() => expect(screen.queryByText("Service update required")).toBeNull());
    expect(stub.calls.map((c) => c.command).filter((c) => /service|restart/.test(c))).toEqual(["reinstall_service", "restart_core"]);
    expect(texts()).toEqual(["The service is ready"]);
  });

  it("a Sidecar answer closes it with the untimed fallback warning", async () => {
    let current = state({});
    mount(<ServiceMigrationPrompt />, {
      get_runtime_state: () => current,
      reinstall_service: () => {
        current = state({ mode: "Sidecar", serviceNeedsAttention: false });
        return { status: "sidecar", reason: "approved core was rejected: hash" };
      },
    });
    fireEvent.click(await screen.findByRole("button", { name: "Reinstall service" }));
    await waitFor(() => expect(screen.queryByText("Service update required")).toBeNull());
    expect(getNotices().map((n) => [n.type, n.duration, n.i18n?.params])).toEqual([["warning", 0, { reason: "approved core was rejected: hash" }]]);
  });
});

describe("privilege prompt", () => {
  const failure = (over: Partial<PendingFailure> = {}): PendingFailure => ({
    code: "SYSPROXY_PRIVILEGE_REQUIRED", detail: "denied", operation: "systemProxyEnable", sequence: 3, ...over,
  });

  it("from the TUN switch: installs, restarts, saves enable_tun_mode and reports the restored setting", async () => {
    let current = state({ mode: "Sidecar", service: "notInstalled", serviceNeedsAttention: false });
    const stub = mount(<PrivilegePrompt failure={null} />, {
      get_runtime_state: () => current,
      install_service: () => ({ status: "installed" }),
      restart_core: () => {
        current = state({ mode: "Service", service: "running", serviceNeedsAttention: false });
        return null;
      },
    });
    act(() => pendingServicePrompt.request({ reason: "tunNeedsService", restore: { enable_tun_mode: true } }));
    expect(await screen.findByText("TUN mode needs the system service")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Install service" }));
    await waitFor(() => expect(screen.queryByText("TUN mode needs the system service")).toBeNull());
    expect(stub.calls.find((c) => c.command === "patch_zelto_config")?.args).toEqual({ payload: { enable_tun_mode: true } });
    expect(texts()).toEqual(["The service is installed and your change has been applied."]);
    expect(pendingServicePrompt.read()).toBeNull();
  });

  it("a pending failure opens it; Later hides that sequence until a later one arrives", async () => {
    const stub = mount(<PrivilegePrompt failure={failure()} />, {});
    expect(await screen.findByText("Could not set the system proxy")).toBeTruthy();
    expect(screen.getByText("Alternatively, restart the program as administrator.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Later" }));
    await waitFor(() => expect(screen.queryByText("Could not set the system proxy")).toBeNull());
    expect(stub.count("install_service")).toBe(0);
  });

  it("the service installed but the core not on it: an error, and the prompt stays", async () => {
    mount(<PrivilegePrompt failure={failure({ code: "SYSPROXY_SIDECAR_WHILE_SERVICE_READY" })} />, {
      get_runtime_state: () => state({ mode: "Sidecar", service: "running", serviceNeedsAttention: false }),
      restart_core: () => null,
    });
    fireEvent.click(await screen.findByRole("button", { name: "Switch to Service mode" }));
    await waitFor(() =>
      expect(texts()).toEqual(["The service is installed, but the core is not running through it. Check the core and try again."]),
    );
    expect(screen.getByText("Could not set the system proxy")).toBeTruthy();
  });
});

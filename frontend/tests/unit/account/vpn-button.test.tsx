import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

import { pendingServicePrompt } from "@/services/pending-service-prompt";
import { accountStore } from "@/services/prefixed-store";
import { UserInfoCard } from "@/features/account";
import { loadEnglish, mount, notices, runState } from "../settings/page-fixture";
import { stubFetch } from "./fetch-double";

beforeAll(loadEnglish);
afterEach(() => {
  vi.unstubAllGlobals();
  pendingServicePrompt.clear();
});

const VALID = { status: 200, data: { plan_id: 3, plan: { name: "Pro" }, is_plan_try: false, is_plan_expire: false, is_plan_runout: false } };

/** Lets the run state's answer reach the store before the click. */
const settle = () => act(async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
});

function card(state = runState(), tab?: string) {
  accountStore.set("api_host", "https://api.example.test");
  accountStore.set("login_api_auth", "AUTH");
  if (tab) localStorage.setItem("clash-zelto-proxy-active-tab", tab);
  stubFetch(() => ({ body: JSON.stringify(VALID) }));
  return mount(
    <MemoryRouter>
      <UserInfoCard homeData={null} />
    </MemoryRouter>,
    {
      get_runtime_state: () => state,
      get_zelto_config: () => ({ enable_system_proxy: false, enable_tun_mode: false }),
      get_sys_proxy: () => ({ enable: false, server: "", bypass: "" }),
      get_auto_proxy: () => ({ enable: false, url: "" }),
      patch_zelto_config: () => null,
    },
  );
}

describe("VPN button", () => {
  it("with the core not running on the system tab shows the core-not-ready notice and changes nothing", async () => {
    const { stub } = card(runState({ mode: "NotRunning" }));
    const button = await screen.findByRole("button", { name: "Turn on VPN" });
    await waitFor(() => expect(stub.count("get_runtime_state")).toBeGreaterThan(0));
    await settle();
    fireEvent.click(button);
    await waitFor(() => expect(notices().join()).toContain("The core is not running"));
    expect(stub.count("patch_zelto_config")).toBe(0);
  });

  it("on the tun tab without the service asks for it, keeping TUN mode to restore", async () => {
    const { stub } = card(runState({ tunCapable: false }), "tun");
    fireEvent.click(await screen.findByRole("button", { name: "Turn on VPN" }));
    await waitFor(() => expect(pendingServicePrompt.read()).toEqual({ reason: "tunNeedsService", restore: { enable_tun_mode: true } }));
    expect(stub.count("patch_zelto_config")).toBe(0);
  });

  it("on the tun tab with the service turns TUN mode on", async () => {
    const { stub } = card(runState({ mode: "Service", tunCapable: true, serviceUsable: true }), "tun");
    const button = await screen.findByRole("button", { name: "Turn on VPN" });
    await waitFor(() => expect(stub.count("get_runtime_state")).toBeGreaterThan(0));
    await settle();
    fireEvent.click(button);
    await waitFor(() => expect(stub.calls.filter((c) => c.command === "patch_zelto_config").map((c) => c.args.payload)).toEqual([{ enable_tun_mode: true }]));
  });
});

// The profile card's menu and its update entries, over the command stub.
import { beforeAll, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { DndContext } from "@dnd-kit/core";
import { SortableContext } from "@dnd-kit/sortable";

import { ProfileCard } from "@/features/profiles/components/ProfileCard";
import { AppStoreProvider } from "@/services/app-store";
import { setBridge } from "@/services/ipc";
import { createCommandStub } from "@/services/stub";
import { changeLanguage, setCatalogLoaders } from "@/services/i18n";
import type { PrfItem } from "@/services/types";

beforeAll(async () => {
  setCatalogLoaders(import.meta.glob("../../../locales/*/*.json") as never);
  await changeLanguage("en");
});

const RUN_STATE = {
  mode: "Sidecar", service: "unavailable", serviceUnavailableReason: null, pendingAction: null, sidecarAllowed: true, isAdmin: false,
  opInFlight: false, serviceUsable: false, tunCapable: false, serviceNeedsAttention: false,
};

async function renderCard(item: PrfItem, handlers: Record<string, (args: any) => unknown> = {}) {
  const stub = createCommandStub({ get_runtime_state: () => RUN_STATE, get_pending_failures: () => [], ...handlers });
  setBridge(stub);
  const props = {
    item, selected: false, activating: false, batchMode: false, checked: false, timerRevision: 0, updateRevision: 0,
    onSelect: vi.fn(), onEdit: vi.fn(), onSaved: vi.fn(), onDelete: vi.fn(), onCheck: vi.fn(), refetch: vi.fn(async () => undefined),
  };
  // The store reads the run state and the failures on mounting: their answers land inside act, not
  // after the test has checked the card.
  await act(async () => {
    render(
      <AppStoreProvider>
        <DndContext>
          <SortableContext items={[item.uid!]}>
            <ProfileCard {...props} />
          </SortableContext>
        </DndContext>
      </AppStoreProvider>,
    );
  });
  return { stub, props };
}

const menuEntries = () => screen.getAllByRole("menuitem").map((e) => e.getAttribute("data-entry"));

describe("profile card", () => {
  it("a local card's menu has no Home, Share QR Code, Update or Update via proxy; companion entries follow the option", async () => {
    await renderCard({ uid: "l1", type: "local", name: "Local", option: { merge: "m1" } });
    fireEvent.contextMenu(screen.getByTestId("profile-card"));
    expect(menuEntries()).toEqual(["select", "editInfo", "editFile", "editRules", "editProxies", "editGroups", "extendConfig", "extendScript", "openFile", "delete"]);
    const disabled = screen.getAllByRole("menuitem").filter((e) => e.getAttribute("aria-disabled") === "true").map((e) => e.getAttribute("data-entry"));
    expect(disabled).toEqual(["editRules", "editProxies", "editGroups", "extendScript"]);
  });

  it("a remote card with a home page offers all entries", async () => {
    await renderCard({ uid: "r1", type: "remote", name: "Remote", url: "https://sub.example/s", home: "https://sub.example" });
    fireEvent.contextMenu(screen.getByTestId("profile-card"));
    expect(menuEntries()).toEqual([
      "home", "select", "shareQrCode", "editInfo", "editFile", "editRules", "editProxies", "editGroups", "extendConfig", "extendScript", "openFile",
      "update", "updateViaProxy", "delete",
    ]);
  });

  it.each([
    ["update", { with_proxy: false, self_proxy: false }],
    ["updateViaProxy", { with_proxy: false, self_proxy: true }],
  ])("%s sends its option", async (entry, option) => {
    const { stub, props } = await renderCard({ uid: "r1", type: "remote", url: "https://sub.example/s", option: { self_proxy: true } }, { update_profile: () => null });
    fireEvent.contextMenu(screen.getByTestId("profile-card"));
    await act(async () => fireEvent.click(screen.getByRole("menuitem", { name: entry === "update" ? "Update" : "Update via proxy" })));
    expect(stub.calls.filter((c) => c.command === "update_profile").map((c) => c.args)).toEqual([{ index: "r1", option }]);
    expect(props.refetch).toHaveBeenCalled();
  });

  it("a card without traffic total hides its bar; the share QR code names the profile", async () => {
    await renderCard({ uid: "r1", type: "remote", name: "My sub", url: "https://sub.example/s?t=1", extra: { upload: 0, download: 0, total: 0, expire: 0 } });
    expect(screen.getByTestId("usage-bar").getAttribute("data-value")).toBe("");
    fireEvent.contextMenu(screen.getByTestId("profile-card"));
    fireEvent.click(screen.getByRole("menuitem", { name: "Share QR Code" }));
    expect(screen.getByTestId("qr-code").getAttribute("data-payload")).toBe("https://sub.example/s?t=1&name=My%20sub");
  });
});

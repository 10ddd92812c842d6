import { act, render } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import { resetConnectionStores } from "@/services/connections-store";
import { changeLanguage, setCatalogLoaders } from "@/services/i18n";
import { fakeCore } from "./fake-core";

// Counts the page frame's renders: a snapshot a second must not draw it again.
const frame = vi.hoisted(() => ({ renders: 0 }));
vi.mock("@/components/base", async (importOriginal) => {
  const base = await importOriginal<typeof import("@/components/base")>();
  return {
    ...base,
    BasePage: (p: Parameters<typeof base.BasePage>[0]) => {
      frame.renders++;
      return base.BasePage(p);
    },
  };
});

const { ConnectionsPage } = await import("@/features/connections");

const tick = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const conn = (id: string, upload = 0) => ({
  id, upload, download: 0, start: "2026-12-16T10:00:00Z", chains: ["DIRECT"], rule: "MATCH", rulePayload: "",
  metadata: { network: "tcp", host: `${id}.example`, destinationPort: "443" },
});

describe("connections page", () => {
  beforeAll(async () => {
    setCatalogLoaders(import.meta.glob("../../../locales/*/*.json") as never);
    await changeLanguage("en");
    vi.stubGlobal("ResizeObserver", class { observe() {} disconnect() {} });
  });
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    resetConnectionStores();
  });

  it("snapshots and traffic totals change the rows and the totals without drawing the page's frame again", async () => {
    const core = fakeCore();
    const view = render(<ConnectionsPage />);
    await tick(0);
    const hosts = () => [...view.container.querySelectorAll("[data-testid=connection-row]")].map((r) => r.firstElementChild!.textContent);
    act(() => core.last("ws_connections").send({ connections: [conn("a"), conn("b")] }));
    expect(hosts()).toEqual(["a.example:443", "b.example:443"]);
    const drawn = frame.renders;
    await tick(1000);
    act(() => core.last("ws_connections").send({ connections: [conn("b", 2048), conn("c")] }));
    expect(hosts()).toEqual(["b.example:443", "c.example:443"]);
    act(() => core.last("ws_traffic").send({ up: 1, down: 2, upTotal: 3072, downTotal: 1048576 }));
    await tick(1000);
    expect(view.getByTestId("total-down").textContent).toBe("Downloaded: 1.00MB");
    expect(frame.renders).toBe(drawn);
    view.unmount();
  });
});

// The proxies list drawn in jsdom (a 900 px tall list, items at their estimated heights) over the
// command stub: what it hands the delay manager before its headers are drawn, and what it keeps in
// the page around an open.
import { act, fireEvent } from "@testing-library/react";
import { createTheme, ThemeProvider } from "@mui/material";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";

import { delayManager, type ProxyViewData } from "@/features/proxies";
import { ProxyGroups } from "@/features/proxies/components/ProxyGroups";
import { loadEnglish, mount } from "../settings/page-fixture";

// "Big" of 300 members, then 40 groups of three, each with a test URL of its own.
function view(): ProxyViewData {
  const names = Array.from({ length: 300 }, (_, i) => `P${i}`);
  const records = Object.fromEntries(names.map((n) => [`c:${n}`, { recordId: `c:${n}`, name: n, type: "Shadowsocks", source: { kind: "core" as const, proxyName: n } }]));
  const node = (n: string) => ({ kind: "node" as const, name: n, recordId: `c:${n}` });
  const groups = [
    { name: "Big", type: "Selector", now: "P0", members: names.map(node) },
    ...Array.from({ length: 40 }, (_, g) => ({ name: `G${g}`, type: "Selector", now: "P1", testUrl: `http://g${g}.test/204`, members: names.slice(g, g + 3).map(node) })),
  ];
  return { schemaVersion: 1, groups, global: null, direct: null, records };
}

// The list in rule mode over the command stub that answers `v`.
function mountList(v: ProxyViewData) {
  mount(
    <ThemeProvider theme={createTheme()}>
      <ProxyGroups view={v} mode="rule" onEmpty={() => {}} />
    </ThemeProvider>,
    { get_proxy_view: () => v },
  );
}

const drawnHeaders = () => [...document.querySelectorAll<HTMLElement>("[data-testid=proxy-group-header]")].map((h) => h.dataset.group);

describe("the proxies list", () => {
  beforeAll(async () => {
    await loadEnglish();
    Object.defineProperty(HTMLElement.prototype, "clientHeight", {
      configurable: true,
      get(this: HTMLElement) {
        return this.dataset.testid === "proxy-list" ? 900 : 0;
      },
    });
    vi.stubGlobal("ResizeObserver", class { observe() {} unobserve() {} disconnect() {} });
  });
  afterAll(() => {
    delete (HTMLElement.prototype as { clientHeight?: number }).clientHeight;
    vi.unstubAllGlobals();
  });

  it("hands every shown group's test URL to the delay manager, drawn or not; an open keeps the headers that leave until its frame is drawn", async () => {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "setTimeout", "clearTimeout"] });
    const v = view();
    mountList(v);
    // Drawn, and the profile's heads read (a click before that would be overtaken by them).
    for (let i = 0; i < 100 && !drawnHeaders().includes("G3"); i++) await act(() => vi.advanceTimersByTimeAsync(50));
    await act(() => vi.advanceTimersByTimeAsync(1000));
    const before = drawnHeaders();
    expect(before).not.toContain("G39");
    expect(delayManager.getUrl("G39")).toBe("http://g39.test/204");

    fireEvent.click(document.querySelector("[data-testid=sticky-header] [data-group=Big]")!);
    // The rows are there at once; the headers below Big are still in the page, out of sight.
    expect(document.querySelectorAll("[data-testid=proxy-member][data-group=Big]").length).toBeGreaterThan(20);
    expect(drawnHeaders()).toEqual(before);
    await act(() => vi.advanceTimersToNextFrame());
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(drawnHeaders()).toEqual(["Big"]);
  });

  it("draws groups whose names read like the list's own keys beside the rows and headers they would be taken for", async () => {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "setTimeout", "clearTimeout"] });
    const node = (n: string) => ({ kind: "node" as const, name: n, recordId: `c:${n}` });
    const names = ["A", "B"];
    const v: ProxyViewData = {
      schemaVersion: 1, global: null, direct: null,
      records: Object.fromEntries(names.map((n) => [`c:${n}`, { recordId: `c:${n}`, name: n, type: "Shadowsocks", source: { kind: "core" as const, proxyName: n } }])),
      // the second group's rows and the third group's place in the list; an empty group and a group
      // named as its empty note; a group named as the first one's sticky copy
      groups: [
        { name: "S", type: "Selector", now: "A", members: names.map(node) },
        { name: "-2", type: "Selector", now: "A", members: [node("A")] },
        { name: "E", type: "Selector", members: [] },
        { name: "empty-E", type: "Selector", now: "B", members: [node("B")] },
        { name: "sticky-S", type: "Selector", now: "B", members: [node("B")] },
      ],
    };
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    mountList(v);
    for (let i = 0; i < 100 && !drawnHeaders().includes("sticky-S"); i++) await act(() => vi.advanceTimersByTimeAsync(50));
    await act(() => vi.advanceTimersByTimeAsync(1000));
    for (const name of ["S", "E"]) {
      fireEvent.click(document.querySelector(`[data-testid=proxy-group-header][data-group="${name}"]`)!);
      await act(() => vi.advanceTimersByTimeAsync(100));
    }
    const members = [...document.querySelectorAll<HTMLElement>("[data-testid=proxy-member]")].map((m) => `${m.dataset.group}/${m.dataset.member}`);
    expect(members).toEqual(["S/A", "S/B"]);
    expect(drawnHeaders()).toEqual(["S", "-2", "E", "empty-E", "sticky-S"]);
    expect(document.body.textContent).toContain("No proxies");
    expect(errors.mock.calls.filter((c) => String(c[0]).includes("same key")).map((c) => String(c[1]))).toEqual([]);
    errors.mockRestore();
  });
});

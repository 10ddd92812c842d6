import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import { TrafficErrorBoundary } from "@/components/traffic/TrafficErrorBoundary";
import {
  hoverIndex, nextRange, pointX, shouldDraw, smoothSegments, timeLabelStep, timeLabels, valueLabel, verticalRange, type GraphPoint,
} from "@/features/home/api/traffic-graph-geometry";
import { EnhancedTrafficStats } from "@/features/home";
import { EnhancedCanvasTrafficGraph } from "@/features/home/components/EnhancedCanvasTrafficGraph";
import { changeLanguage, setCatalogLoaders } from "@/services/i18n";
import { setZeltoSnapshot } from "@/services/zelto";
import { fakeCore } from "./fake-core";

beforeAll(async () => {
  setCatalogLoaders(import.meta.glob("../../../locales/*/*.json") as never);
  await changeLanguage("en");
});

const pts = (values: number[], start = 0): GraphPoint[] => values.map((v, i) => ({ up: v, down: v, timestamp: start + i * 1000 }));

describe("graph geometry", () => {
  it.each([
    ["no points", [], 0, 1024],
    ["all 0", [0, 0, 0], 0, 1024],
    ["all 5000", [5000, 5000], 0, 6000],
    ["1000 to 3000", [1000, 2000, 3000], 800, 3200],
    ["100 to 200 stays above 0", [100, 200], 90, 210],
  ])("vertical range of %s", (_w, values, bottom, top) => {
    const r = verticalRange(pts(values));
    expect(r.bottom).toBeCloseTo(bottom);
    expect(r.top).toBeCloseTo(top);
  });

  it.each([
    [0, "0"], [512, "512B"], [1023.6, "1024B"], [2048, "2KB"], [3145728, "3.0MB"], [1536 * 1024, "1.5MB"],
  ])("value label of %d is %s", (v, text) => expect(valueLabel(v)).toBe(text));

  it("time label steps and positions", () => {
    expect(timeLabelStep(300, 10, 400)).toBe(42);
    expect(timeLabelStep(60, 1, 400)).toBe(Math.max(Math.floor(60 / 5), Math.ceil((60 * 35) / 400)));
    expect(timeLabelStep(1, 10, 400)).toBe(1);
    const width = 451;
    const labels = timeLabels(pts(Array(300).fill(1), Date.UTC(2024, 4, 1, 12)), 10, width);
    expect(labels[0]).toMatchObject({ index: 0, align: "left", x: 35 });
    expect(labels.slice(1, -1).map((l) => l.index)).toEqual([42, 84, 126, 168, 210, 252]);
    expect(labels.at(-1)).toMatchObject({ index: 299, align: "right", x: width - 16 });
    expect(timeLabels([{ up: 1, down: 1 }], 10, width)).toEqual([]);
    expect(timeLabels(pts([1]), 1, width).map((l) => l.index)).toEqual([0]);
  });

  it("hover picks the nearest point, clamped to the plot", () => {
    expect(hoverIndex(0, 11, 451)).toBe(0);
    expect(hoverIndex(35 + 200, 11, 451)).toBe(5);
    expect(hoverIndex(1000, 11, 451)).toBe(10);
    expect(pointX(5, 11, 451)).toBe(235);
  });

  it("smooth curves run through each point towards the midpoint of the next", () => {
    expect(smoothSegments([[0, 0], [10, 10], [20, 0]])).toEqual([
      { control: [10, 10], end: [15, 5] },
      { control: [20, 0], end: [20, 0] },
    ]);
  });

  it("draws only while shown, focused unless pausing is off, and fresh", () => {
    const now = 100_000;
    const base = { hidden: false, focused: true, pauseOnBlur: true, newest: now - 100, now };
    expect(shouldDraw(base)).toBe(true);
    expect(shouldDraw({ ...base, newest: now - 3000 })).toBe(false);
    expect(shouldDraw({ ...base, hidden: true })).toBe(false);
    expect(shouldDraw({ ...base, focused: false })).toBe(false);
    expect(shouldDraw({ ...base, focused: false, pauseOnBlur: false })).toBe(true);
    expect([10, 1, 5].map((r) => nextRange(r as 1 | 5 | 10))).toEqual([1, 5, 10]);
  });
});

// A canvas context that records what is drawn on it.
function recordingCanvas() {
  const strokes: number[] = [];
  const context = new Proxy(
    {},
    {
      get: (_t, prop) => {
        if (prop === "measureText") return () => ({ width: 10 });
        if (prop === "createLinearGradient") return () => ({ addColorStop: () => undefined });
        if (prop === "stroke") return () => void strokes.push(Date.now());
        return () => undefined;
      },
      set: () => true,
    },
  );
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(() => context as never);
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue({ width: 451, height: 130, left: 0, top: 0 } as DOMRect);
  vi.spyOn(document, "hasFocus").mockReturnValue(true);
  return strokes;
}

describe("the graph", () => {
  beforeEach(() => vi.useFakeTimers({ now: 1_000_000, toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date", "requestAnimationFrame", "cancelAnimationFrame"] }));
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });
  const tick = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

  function Holder({ points }: { points: GraphPoint[] }) {
    const [requested, setRequested] = useState<number[]>([]);
    return (
      <div>
        <span data-testid="requested">{requested.join(",")}</span>
        <EnhancedCanvasTrafficGraph dataPoints={points} compressedSize={7} requestRange={(m) => setRequested((r) => [...r, m])} pauseOnBlur />
      </div>
    );
  }

  it("range clicks go 10 → 1 → 5 → 10 and keep the style; the diagnostics count the points", async () => {
    recordingCanvas();
    render(<Holder points={pts([1, 2, 3], Date.now())} />);
    await tick(100);
    const label = screen.getByText("10 Minutes");
    for (const next of ["1 Minutes", "5 Minutes", "10 Minutes"]) {
      fireEvent.click(screen.getByRole("button", { name: /Minutes/ }));
      expect(screen.getByText(next)).toBeTruthy();
    }
    expect(label).toBeTruthy();
    expect(screen.getByTestId("requested").textContent).toBe("10,1,5,10");
    expect(document.querySelector(".traffic-graph")?.getAttribute("data-style")).toBe("smooth");
    expect(screen.getByText("Points: 3 | Compressed: 7 | FPS: 15")).toBeTruthy();
  });

  it("the tooltip follows new points under a resting pointer", async () => {
    recordingCanvas();
    const now = Date.now();
    const view = render(<Holder points={pts([100, 200, 300], now - 2000)} />);
    await tick(100);
    // Half-way across the 400 px plot: the middle point of three.
    fireEvent.pointerMove(document.querySelector(".traffic-graph")!, { clientX: 35 + 200, clientY: 60 });
    await tick(20);
    expect(document.querySelector(".traffic-graph__tooltip")?.textContent).toContain("↑ 200B/s");
    view.rerender(<Holder points={pts([100, 200, 300, 400, 500], now - 2000)} />);
    await tick(100); // the new list is shown…
    await tick(20); // …and the next frame moves the pointer's point
    expect(document.querySelector(".traffic-graph__tooltip")?.textContent).toContain("↑ 300B/s");
  });

  it("a newest point 3 s old draws nothing; a fresh one draws again", async () => {
    const strokes = recordingCanvas();
    const view = render(<Holder points={pts([1, 2, 3], Date.now() - 5000)} />);
    await tick(100);
    expect(strokes).toHaveLength(0);
    view.rerender(<Holder points={pts([1, 2, 3, 4], Date.now() - 3000)} />);
    await tick(100);
    expect(strokes).toHaveLength(0);
    view.rerender(<Holder points={pts([1, 2, 3, 4], Date.now() - 3000 + 1000)} />);
    await tick(100);
    expect(strokes.length).toBeGreaterThan(0);
  });
});

describe("the block", () => {
  it("five tiles and no memory stream with enable_memory_usage off", async () => {
    // As at start-up, the settings are read before the first render.
    const settings = { enable_memory_usage: false, traffic_graph: false };
    setZeltoSnapshot(settings);
    const core = fakeCore({ get_zelto_config: () => settings });
    render(<EnhancedTrafficStats />);
    await screen.findByText("Active Connections");
    // The memory stream would open in the same pass as the traffic and count streams: once they have
    // opened, it would have too.
    await waitFor(() => {
      expect(core.opened("ws_traffic")).toHaveLength(1);
      expect(core.opened("ws_connections_count")).toHaveLength(1);
    });
    expect(document.querySelectorAll(".stat-card")).toHaveLength(5);
    expect(screen.queryByText("Core Usage")).toBeNull();
    expect(core.opened("ws_memory")).toHaveLength(0);
    act(() => core.last("ws_traffic").send({ up: 2048, down: 512, upTotal: 3145728, downTotal: 0 }));
    act(() => core.last("ws_connections_count").send({ count: 12 }));
    const values = [...document.querySelectorAll(".stat-card__value")].map((e) => e.textContent);
    expect(values).toEqual(["2.00KB/s", "512B/s", "12", "3.00MB", "0.00B"]);
    setZeltoSnapshot(undefined);
  });
});

describe("TrafficErrorBoundary", () => {
  function Broken(): never {
    throw new Error("canvas lost");
  }
  // React reports a caught render error on the window as well; the boundary's own handling is tested.
  const quiet = (e: ErrorEvent) => e.preventDefault();
  beforeEach(() => window.addEventListener("error", quiet));
  afterEach(() => window.removeEventListener("error", quiet));

  it("shows the full fallback; after three retries only Refresh Page and the details toggle remain", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    render(
      <TrafficErrorBoundary>
        <Broken />
      </TrafficErrorBoundary>,
    );
    expect(screen.getByText("Traffic Statistics Error")).toBeTruthy();
    expect(screen.getByText("Error: canvas lost")).toBeTruthy();
    for (let i = 1; i <= 3; i++) {
      fireEvent.click(screen.getByRole("button", { name: "Retry" }));
      expect(screen.getByText(`Retry attempts: ${i}/3`)).toBeTruthy();
    }
    expect(screen.queryByRole("button", { name: "Retry" })).toBeNull();
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["Refresh Page", "Show Details"]);
    fireEvent.click(screen.getByRole("button", { name: "Show Details" }));
    expect(screen.getByRole("button", { name: "Hide Details" })).toBeTruthy();
    expect(document.querySelector("pre")?.textContent).toContain("canvas lost");
    expect(warn).not.toHaveBeenCalled();
    vi.restoreAllMocks();
  });

  it("the compact fallback of the navigation's indicator", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    render(
      <TrafficErrorBoundary compact>
        <Broken />
      </TrafficErrorBoundary>,
    );
    expect(screen.getByRole("alert").textContent).toBe("Traffic data unavailable");
    vi.restoreAllMocks();
  });
});

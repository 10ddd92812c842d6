import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { setBridge } from "@/services/ipc";
import { createCommandStub } from "@/services/stub";
import { createMonitorLoop, type SnapshotMessage } from "@/services/traffic/monitor-loop";
import { TrafficSampler } from "@/services/traffic/sampler";
import { useTrafficGraphData } from "@/services/traffic/use-traffic-graph-data";
import { trafficUsers, trafficWorkerClient } from "@/services/traffic/worker-client";

const MINUTE = 60_000;
const T0 = Date.UTC(2024, 4, 1, 12, 0, 0);

describe("sampler", () => {
  it("a 60-minute range: 5-sample averages before the last 10 minutes, raw samples after, in time order", () => {
    const sampler = new TrafficSampler();
    // one sample a second for 30 minutes, the rate equal to the second's number
    const n = 30 * 60;
    for (let i = 0; i < n; i++) sampler.add({ up: i, down: 2 * i, timestamp: T0 + i * 1000 }, T0 + i * 1000);
    const now = T0 + (n - 1) * 1000;
    const points = sampler.range(60, now);
    const rawFrom = now - 10 * MINUTE;
    const raw = points.filter((p) => p.timestamp > rawFrom);
    const averaged = points.filter((p) => p.timestamp <= rawFrom);
    expect(raw).toHaveLength(600);
    expect(raw[0]).toEqual({ up: n - 600, down: 2 * (n - 600), timestamp: rawFrom + 1000 });
    // averages of 5: samples 0..4 give up 2 at second 2
    expect(averaged[0]).toEqual({ up: 2, down: 4, timestamp: T0 + 2000 });
    expect(averaged).toHaveLength(Math.floor((n - 600 + 2) / 5));
    expect(averaged.every((p) => !("samples" in p))).toBe(true);
    expect(points.map((p) => p.timestamp)).toEqual([...points.map((p) => p.timestamp)].sort((a, b) => a - b));
    // ten minutes or less: raw samples only
    expect(sampler.range(10, now)).toEqual(raw);
    expect(sampler.range(1, now)).toHaveLength(60);
  });

  it("drops what is older than its windows and counts its points", () => {
    const sampler = new TrafficSampler();
    for (let i = 0; i < 2 * 60 * 60; i++) sampler.add({ up: 1, down: 1, timestamp: T0 + i * 1000 }, T0 + i * 1000);
    const stats = sampler.stats();
    expect(stats.rawBufferSize).toBe(600);
    expect(stats.compressedBufferSize).toBe(720);
    expect(stats.compressionQueueSize).toBe(0);
    expect(stats.totalMemoryPoints).toBe(1320);
  });
});

describe("monitor loop", () => {
  beforeEach(() => vi.useFakeTimers({ now: T0 }));
  afterEach(() => vi.useRealTimers());

  it("snapshots at init, at most every 200 ms while appending, at once on a range change, and when samples age out", () => {
    const sent: SnapshotMessage[] = [];
    const loop = createMonitorLoop((m) => sent.push(m));
    loop.handle({ type: "init", config: { rawDataMinutes: 10, compressedDataMinutes: 60, compressionRatio: 5, snapshotIntervalMs: 200, defaultRangeMinutes: 10 } });
    expect(sent).toHaveLength(1);
    loop.handle({ type: "append", payload: { up: 5, timestamp: Date.now() } });
    loop.handle({ type: "append", payload: { up: 6, down: 1 } });
    vi.advanceTimersByTime(199);
    expect(sent).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(sent).toHaveLength(2);
    expect(sent[1].dataPoints.map((p) => [p.up, p.down])).toEqual([[5, 0], [6, 1]]);
    expect(sent[1].lastTimestamp).toBe(T0);
    loop.handle({ type: "setRange", minutes: 10 });
    expect(sent).toHaveLength(2);
    loop.handle({ type: "setRange", minutes: 1 });
    expect(sent).toHaveLength(3);
    // nothing new: the aging timer sends only once the samples have left the one-minute range
    vi.advanceTimersByTime(59_000);
    expect(sent).toHaveLength(3);
    vi.advanceTimersByTime(1000);
    expect(sent).toHaveLength(4);
    expect(sent[3].dataPoints).toEqual([]);
    vi.advanceTimersByTime(5000);
    expect(sent).toHaveLength(4);
    loop.handle({ type: "requestSnapshot" });
    expect(sent).toHaveLength(5);
  });
});

describe("graph data", () => {
  beforeEach(() => vi.useFakeTimers({ now: T0 }));
  afterEach(() => vi.useRealTimers());

  it("runs the monitor while a user is mounted, and pauses while the window is hidden", async () => {
    let shown = true;
    setBridge(createCommandStub({ "plugin:window|is_visible": () => shown }));
    const tick = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
    const hook = renderHook(() => useTrafficGraphData());
    const feeder = renderHook(() => useTrafficGraphData({ subscribe: false }));
    await tick(0);
    expect(trafficUsers().count).toBe(2);
    act(() => hook.result.current.graphData.appendData({ up: 10, down: 20 }));
    await tick(200);
    expect(hook.result.current.graphData.dataPoints).toEqual([{ up: 10, down: 20, timestamp: T0 + 0 }]);

    shown = false;
    act(() => void window.dispatchEvent(new Event("focus")));
    await tick(0);
    act(() => feeder.result.current.graphData.appendData({ up: 30, down: 40 }));
    await tick(1000);
    expect(hook.result.current.graphData.dataPoints).toHaveLength(1);

    shown = true;
    act(() => void document.dispatchEvent(new Event("visibilitychange")));
    await tick(0);
    expect(hook.result.current.graphData.dataPoints).toHaveLength(2);

    hook.unmount();
    expect(trafficWorkerClient().started).toBe(true);
    feeder.unmount();
    expect(trafficWorkerClient().started).toBe(false);
  });
});

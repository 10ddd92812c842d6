import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { setClashLogSettings, useLogStream, useMemoryStream, useTrafficStream } from "@/services/live-streams";
import { MihomoStream, normalizeStreamMessage } from "@/services/mihomo-stream";
import { trafficWorkerClient } from "@/services/traffic/worker-client";
import { fakeCore } from "./fake-core";

const tick = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const frame = (up: number, down: number, upTotal = 0, downTotal = 0) => ({ up, down, upTotal, downTotal });

beforeEach(() => {
  vi.useFakeTimers({ now: new Date("2024-05-01T12:00:00Z") });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("MihomoStream", () => {
  it("normalises every channel message to one Text form", () => {
    expect(normalizeStreamMessage({ type: "Text", data: "{\"up\":1}" })).toEqual({ type: "Text", data: "{\"up\":1}" });
    expect(normalizeStreamMessage("Websocket error: reset")).toEqual({ type: "Text", data: "Websocket error: reset" });
    // An object frame keeps the object for readers that want it; its text is written when read.
    const frame = { up: 1, down: 2 };
    const message = normalizeStreamMessage(frame);
    expect([message.type, message.value, message.data]).toEqual(["Text", frame, "{\"up\":1,\"down\":2}"]);
    const log = normalizeStreamMessage({ type: "info", payload: "x" });
    expect([log.type, log.data]).toEqual(["Text", "{\"type\":\"info\",\"payload\":\"x\"}"]);
  });

  it("closes once, and cleanupAll closes every stream before clearing the back end's", async () => {
    const core = fakeCore();
    const a = await MihomoStream.connect_traffic();
    const b = await MihomoStream.connect_logs("DEBUG");
    expect(core.last("ws_logs").args.level).toBe("DEBUG");
    a.close();
    a.close();
    expect(core.disconnects()).toEqual([{ id: "ws_traffic-1", forceTimeout: 1000 }]);
    await MihomoStream.cleanupAll();
    expect(b.closed).toBe(true);
    expect(core.disconnects()).toEqual([
      { id: "ws_traffic-1", forceTimeout: 1000 },
      { id: "ws_logs-2", forceTimeout: 1000 },
    ]);
    expect(core.stub.calls.at(-1)?.command).toBe("plugin:mihomo|clear_all_ws_connections");
  });
});

describe("traffic and memory streams", () => {
  it("two users share one stream; it closes with the last of them", async () => {
    const core = fakeCore();
    const first = renderHook(() => useTrafficStream());
    const second = renderHook(() => useTrafficStream());
    await tick(0);
    expect(core.opened("ws_traffic")).toHaveLength(1);
    act(() => core.last("ws_traffic").send(frame(100, 200, 1000, 2000)));
    await tick(0);
    expect(first.result.current.response.data).toEqual(frame(100, 200, 1000, 2000));
    expect(second.result.current.response.data).toEqual(frame(100, 200, 1000, 2000));
    first.unmount();
    expect(core.disconnects()).toEqual([]);
    second.unmount();
    expect(core.disconnects()).toEqual([{ id: "ws_traffic-1", forceTimeout: 1000 }]);
  });

  it("a stream error keeps the last values and opens a new stream after 1000 ms", async () => {
    const core = fakeCore();
    const hook = renderHook(() => useTrafficStream());
    await tick(0);
    act(() => core.last("ws_traffic").send(frame(5, 6)));
    await tick(300);
    act(() => core.last("ws_traffic").send("Websocket error: connection reset"));
    await tick(999);
    expect(core.opened("ws_traffic")).toHaveLength(1);
    expect(core.disconnects()).toHaveLength(1);
    expect(hook.result.current.response.data).toEqual(frame(5, 6));
    await tick(1);
    expect(core.opened("ws_traffic")).toHaveLength(2);
    act(() => core.last("ws_traffic").send(frame(7, 8)));
    await tick(0);
    expect(hook.result.current.response.data).toEqual(frame(7, 8));
  });

  it("a failed opening is tried again every 1000 ms", async () => {
    let fail = 2;
    const core = fakeCore();
    const open = core.stub.handlers.get("plugin:mihomo|ws_memory")!;
    core.stub.on("plugin:mihomo|ws_memory", (args) => {
      if (fail-- > 0) throw { detail: "core not running" };
      return open(args);
    });
    renderHook(() => useMemoryStream());
    await tick(2000);
    expect(core.stub.count("plugin:mihomo|ws_memory")).toBe(3);
    expect(core.opened("ws_memory")).toHaveLength(1);
  });

  it("the same frame within 50 ms counts once, after 60 ms twice", async () => {
    const core = fakeCore();
    renderHook(() => useTrafficStream());
    await tick(0);
    const append = vi.spyOn(trafficWorkerClient(), "appendData");
    const s = core.last("ws_traffic");
    act(() => s.send(frame(1, 2, 3, 4)));
    await tick(30);
    act(() => s.send(frame(1, 2, 3, 4)));
    await tick(0);
    expect(append).toHaveBeenCalledTimes(1);
    await tick(60);
    act(() => s.send(frame(1, 2, 3, 4)));
    await tick(0);
    expect(append).toHaveBeenCalledTimes(2);
    act(() => s.send(frame(9, 2, 3, 4)));
    await tick(0);
    expect(append).toHaveBeenCalledTimes(3);
  });

  it("frames inside the throttle window: the last one is stored when it closes", async () => {
    const core = fakeCore();
    const hook = renderHook(() => useMemoryStream());
    await tick(0);
    const s = core.last("ws_memory");
    act(() => s.send({ inuse: 1 }));
    await tick(100);
    act(() => s.send({ inuse: 2 }));
    act(() => s.send("not json"));
    act(() => s.send({ inuse: 3, oslimit: 9 }));
    await tick(0);
    expect(hook.result.current.response.data).toEqual({ inuse: 1 });
    await tick(400);
    expect(hook.result.current.response.data).toEqual({ inuse: 3, oslimit: 9 });
  });

  it("disabled: no stream, the last value stays", async () => {
    const core = fakeCore();
    const hook = renderHook(({ enabled }) => useTrafficStream({ enabled }), { initialProps: { enabled: true } });
    await tick(0);
    act(() => core.last("ws_traffic").send(frame(10, 20)));
    await tick(0);
    hook.rerender({ enabled: false });
    expect(core.disconnects()).toHaveLength(1);
    expect(hook.result.current.response.data).toEqual(frame(10, 20));
    hook.rerender({ enabled: true });
    await tick(0);
    expect(core.opened("ws_traffic")).toHaveLength(2);
  });
});

describe("log stream", () => {
  const log = (type: string, payload: string) => ({ type, payload });

  it.each([
    ["DEBUG", ["debug", "info", "warning", "error"]],
    ["INFO", ["info", "warning", "error"]],
    ["WARNING", ["warning", "error"]],
    ["ERROR", ["error"]],
    // The core sends nothing at "silent"; whatever still comes is not filtered (the history is).
    ["SILENT", ["debug", "info", "warning", "error"]],
    ["verbose", ["debug", "info", "warning", "error"]],
  ])("level %s keeps %j", async (level, kept) => {
    setClashLogSettings({ logLevel: level });
    const core = fakeCore();
    const hook = renderHook(() => useLogStream());
    await tick(0);
    expect(core.last("ws_logs").args.level).toBe(level.toUpperCase());
    act(() => ["debug", "info", "warning", "error"].forEach((type) => core.last("ws_logs").send(log(type, `a ${type} line`))));
    await tick(50);
    expect(hook.result.current.response.data.map((e) => e.type)).toEqual(kept);
  });

  it("a batch shares one time stamp, and the list keeps the last 1000", async () => {
    const core = fakeCore();
    const hook = renderHook(() => useLogStream());
    await tick(0);
    const s = core.last("ws_logs");
    act(() => s.send(log("info", "first")));
    await tick(20);
    act(() => s.send(log("info", "second")));
    await tick(30);
    vi.setSystemTime(new Date("2024-05-01T12:00:07Z"));
    act(() => s.send(log("error", "third")));
    await tick(50);
    const times = hook.result.current.response.data.map((e) => e.time);
    expect(times[0]).toBe(times[1]);
    expect(times[2]).not.toBe(times[0]);
    expect(times[0]).toMatch(/^\d\d-\d\d \d\d:\d\d:\d\d$/);
    act(() => {
      for (let i = 0; i < 1200; i++) s.send(log("info", `line ${i}`));
    });
    await tick(50);
    const data = hook.result.current.response.data;
    expect(data).toHaveLength(1000);
    expect(data.at(-1)?.payload).toBe("line 1199");
    expect(data[0].payload).toBe("line 200");
  });

  it("a change from INFO to DEBUG opens a DEBUG stream and loads the buffered history again", async () => {
    const history = [
      'time="2024-05-01T11:59:00Z" level=debug msg="dns query"',
      'time="2024-05-01T11:59:01Z" level=info msg="core ready"',
    ];
    const core = fakeCore({ get_clash_logs: () => history });
    const hook = renderHook(() => useLogStream());
    await tick(0);
    expect(core.opened("ws_logs").map((s) => s.args.level)).toEqual(["INFO"]);
    expect(hook.result.current.response.data.map((e) => e.payload)).toEqual(["core ready"]);
    act(() => setClashLogSettings({ logLevel: "DEBUG" }));
    await tick(0);
    expect(core.opened("ws_logs").map((s) => s.args.level)).toEqual(["INFO", "DEBUG"]);
    expect(core.disconnects()).toEqual([{ id: "ws_logs-1", forceTimeout: 1000 }]);
    expect(core.stub.count("get_clash_logs")).toBe(2);
    expect(hook.result.current.response.data.map((e) => e.payload)).toEqual(["dns query", "core ready"]);
  });

  it("a disabled log setting opens nothing", async () => {
    setClashLogSettings({ enable: false });
    const core = fakeCore();
    renderHook(() => useLogStream());
    await tick(100);
    expect(core.opened("ws_logs")).toHaveLength(0);
  });
});

import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import {
  applyConnectionsFrame, EMPTY_CONNECTIONS, mergeClosed, useConnectionsCount, useConnectionsStream, type ConnectionRow,
} from "@/services/connections-store";
import { createFrameExpander, createFrameReducer, type LeanSnapshot } from "@/services/lean-frames";
import { fakeCore } from "./fake-core";

const tick = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

const conn = (id: string, upload = 0, download = 0, extra: Record<string, unknown> = {}) => ({
  id, upload, download, start: "2024-05-01T12:00:00Z", chains: ["DIRECT"], rule: "MATCH", rulePayload: "",
  metadata: { network: "tcp", host: `${id}.example`, destinationPort: "443" }, ...extra,
});
const rows = (prefix: string, n: number) =>
  Array.from({ length: n }, (_, i) => applyConnectionsFrame(EMPTY_CONNECTIONS, { connections: [conn(`${prefix}${i}`)] }).activeConnections[0]);
const ids = (list: ConnectionRow[]) => list.map((c) => c.id);

describe("connection snapshots", () => {
  it("growth, reused rows and metadata, and a vanished connection closed with its last values", () => {
    const first = applyConnectionsFrame(EMPTY_CONNECTIONS, { connections: [conn("a", 10, 20), conn("b", 5, 5)], uploadTotal: 15, downloadTotal: 25 });
    expect(first.activeConnections[0]).toMatchObject({ id: "a", curUpload: 0, curDownload: 0 });
    expect(first.activeConnections[0].metadata).toEqual({
      network: "tcp", type: "", host: "a.example", sourceIP: "", sourcePort: "", destinationPort: "443", destinationIP: "",
      remoteDestination: "", process: "", processPath: "",
    });
    const second = applyConnectionsFrame(first, { connections: [conn("b", 5, 5), conn("a", 110, 20)] });
    expect(ids(second.activeConnections)).toEqual(["b", "a"]);
    expect(second.activeConnections[0]).toBe(first.activeConnections[1]);
    const a = second.activeConnections[1];
    expect(a).not.toBe(first.activeConnections[0]);
    expect(a).toMatchObject({ upload: 110, curUpload: 100, curDownload: 0 });
    expect(a.metadata).toBe(first.activeConnections[0].metadata);
    expect(a.chains).toBe(first.activeConnections[0].chains);
    expect(second.uploadTotal).toBe(0);
    // a stalled connection shows no speed any more: a new row once, then the same row
    const third = applyConnectionsFrame(second, { connections: [conn("a", 110, 20)] });
    expect(third.activeConnections[0]).toMatchObject({ curUpload: 0 });
    expect(applyConnectionsFrame(third, { connections: [conn("a", 110, 20)] }).activeConnections[0]).toBe(third.activeConnections[0]);
    expect(third.closedConnections).toEqual([second.activeConnections[0]]);
  });

  it.each([
    // what the next snapshot sends for "a", whether its metadata and its chains stay the same objects, the texts read
    ["the same values", {}, true, true, "a.example", ["DIRECT"]],
    ["the port as a number", { metadata: { network: "tcp", host: "a.example", destinationPort: 443 } }, true, true, "a.example", ["DIRECT"]],
    ["another host", { metadata: { network: "tcp", host: "b.example", destinationPort: "443" } }, false, true, "b.example", ["DIRECT"]],
    ["a longer chain", { chains: ["DIRECT", "Proxy"] }, true, false, "a.example", ["DIRECT", "Proxy"]],
    ["another chain of the same length", { chains: ["Proxy"] }, true, false, "a.example", ["Proxy"]],
    ["no metadata or chains at all", { metadata: null, chains: undefined }, false, false, "", []],
  ])("a connection again with %s", (_what, extra, sameMetadata, sameChains, host, chains) => {
    const first = applyConnectionsFrame(EMPTY_CONNECTIONS, { connections: [conn("a")] });
    const before = first.activeConnections[0];
    const next = applyConnectionsFrame(first, { connections: [conn("a", 0, 0, extra)] }).activeConnections[0];
    expect(next.metadata === before.metadata).toBe(sameMetadata);
    expect(next.chains === before.chains).toBe(sameChains);
    expect(next === before).toBe(sameMetadata && sameChains);
    expect(next.metadata.host).toBe(host);
    expect(next.chains).toEqual(chains);
  });

  it("a stream rebuilt by the command socket's two halves gives the rows of its parsed text, made once", () => {
    const reducer = createFrameReducer();
    const expander = createFrameExpander();
    const frames = [
      [conn("a", 1), conn("b", 2)],
      [conn("a", 5), conn("b", 2, 0, { metadata: { network: "udp", host: "b.example" } })],
      [conn("b", 3, 0, { metadata: { network: "udp", host: "b.example" } }), conn("a", 9), conn("c")],
    ].map((connections, index) => JSON.stringify({ frame: { index, message: { connections, uploadTotal: index } }, id: 4, kind: "channel" }));
    let parsed = EMPTY_CONNECTIONS;
    let rebuilt = EMPTY_CONNECTIONS;
    for (const text of frames) {
      const before = rebuilt;
      parsed = applyConnectionsFrame(parsed, JSON.parse(text).frame.message);
      const lean = reducer.reduce(text) as LeanSnapshot;
      const message = expander.expand(structuredClone(lean)) as { frame: { message: Record<string, unknown> } };
      rebuilt = applyConnectionsFrame(rebuilt, message.frame.message);
      expect(rebuilt).toEqual(parsed);
      // A connection whose parts did not move keeps what was made from them.
      for (const row of rebuilt.activeConnections) {
        const prior = before.activeConnections.find((r) => r.id === row.id);
        if (prior && prior.metadata.network === row.metadata.network) {
          expect(row.metadata).toBe(prior.metadata);
          expect(row.chains).toBe(prior.chains);
        }
      }
    }
  });

  it.each([
    // closed kept, gone, expected size, first id, last id
    ["499 closed and 3 gone: the 2 oldest closed dropped", 499, 3, 500, "c2", "g2"],
    ["0 closed and 600 gone: the last 500 gone kept", 0, 600, 500, "g100", "g599"],
    ["500 closed and 1 gone: the oldest closed dropped", 500, 1, 500, "c1", "g0"],
    ["10 closed and 2 gone", 10, 2, 12, "c0", "g1"],
  ])("closed list: %s", (_what, closedCount, goneCount, size, first, last) => {
    const merged = mergeClosed(rows("c", closedCount), rows("g", goneCount));
    expect(merged).toHaveLength(size);
    expect(merged[0].id).toBe(first);
    expect(merged.at(-1)!.id).toBe(last);
  });
});

describe("connection stores", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("coalesces snapshots to one application each 500 ms and closes the stream with the last listener", async () => {
    const core = fakeCore();
    const one = renderHook(() => useConnectionsStream());
    const two = renderHook(() => useConnectionsStream());
    await tick(0);
    expect(core.opened("ws_connections")).toHaveLength(1);
    const s = core.last("ws_connections");
    act(() => s.send({ connections: [conn("a")], uploadTotal: 1, downloadTotal: 2 }));
    expect(one.result.current.response.data.activeConnections).toHaveLength(1);
    act(() => s.send({ connections: [conn("a"), conn("b")] }));
    act(() => s.send("{broken"));
    act(() => s.send({ connections: [conn("b"), conn("c")] }));
    expect(ids(one.result.current.response.data.activeConnections)).toEqual(["a"]);
    await tick(500);
    expect(ids(two.result.current.response.data.activeConnections)).toEqual(["b", "c"]);
    expect(ids(two.result.current.response.data.closedConnections)).toEqual(["a"]);
    act(() => one.result.current.clearClosedConnections());
    expect(two.result.current.response.data.closedConnections).toEqual([]);
    one.unmount();
    expect(core.disconnects()).toHaveLength(0);
    two.unmount();
    expect(core.disconnects()).toEqual([{ id: "ws_connections-1", forceTimeout: 1000 }]);
  });

  it("the count stream reopens a second after an error", async () => {
    const core = fakeCore();
    const hook = renderHook(() => useConnectionsCount());
    await tick(0);
    act(() => core.last("ws_connections_count").send({ count: 4 }));
    expect(hook.result.current.response.data.activeConnectionCount).toBe(4);
    act(() => core.last("ws_connections_count").send("Websocket error: closed"));
    await tick(999);
    expect(core.opened("ws_connections_count")).toHaveLength(1);
    await tick(1);
    expect(core.opened("ws_connections_count")).toHaveLength(2);
    expect(hook.result.current.response.data.activeConnectionCount).toBe(4);
    act(() => core.last("ws_connections_count").send({}));
    expect(hook.result.current.response.data.activeConnectionCount).toBe(0);
  });
});

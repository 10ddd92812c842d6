import { describe, expect, it } from "vitest";

import { createAnswerMemory, createFrameExpander, createFrameReducer, type LeanSnapshot, type ReducedMessage } from "@/services/lean-frames";
import { leanProxyView } from "@/services/proxy-view-lean";
import { WorkerSocket, type SocketMessage, type WorkerSocketReport, type WorkerSocketRequest } from "@/services/worker-socket";

const connection = (n: number, up = n * 10, extra: Record<string, unknown> = {}) => ({
  id: `c-${n}`,
  metadata: { network: "tcp", host: `host-${n}.example.test`, sourcePort: String(50000 + n), sourceGeoIP: null, uid: 0 },
  upload: up,
  download: up * 4,
  start: "2026-12-19T16:00:00Z",
  chains: [`node-${n % 3}`, "Big"],
  providerChains: [],
  rule: "Match",
  rulePayload: "",
  ...extra,
});
const channelText = (id: number, index: number, message: unknown) => JSON.stringify({ frame: { index, message }, id, kind: "channel" });
// How many records a lean snapshot sends anew.
const freshCount = (lean: LeanSnapshot | null) => (JSON.parse(lean!.fresh) as unknown[]).filter((c) => c !== 0).length;
const invokeText = (id: number, command: string) => JSON.stringify({ kind: "invoke", id, command, args: {} });
const answerText = (id: number, value: unknown, ok = true) => `{"id":${id},"kind":"answer","ok":${ok},"value":${JSON.stringify(value)}}`;
const snapshot = (connections: unknown[]) => ({ downloadTotal: 7, uploadTotal: 3, connections, memory: 1024 });

// The worker's half and the window's half in turn, as the command socket runs them.
function pipe() {
  const reducer = createFrameReducer();
  const expander = createFrameExpander();
  return (text: string) => {
    const r: ReducedMessage = reducer.reduce(text);
    if (r.kind === "text") {
      if (r.ended !== undefined) expander.forget(r.ended);
      return { lean: null, message: JSON.parse(r.text) };
    }
    // Through a structured clone, as postMessage hands it over.
    const lean = structuredClone(r) as LeanSnapshot;
    return { lean: r, message: expander.expand(lean) };
  };
}

describe("connection snapshots in two halves", () => {
  it("rebuilds every snapshot of a stream exactly, sending only the records that changed", () => {
    const through = pipe();
    const frames = [
      snapshot([connection(1), connection(2), connection(3)]),
      // Counters move; one record changes its chain; one goes, one comes.
      snapshot([connection(1, 11), connection(2, 25, { chains: ["node-9", "Big"] }), connection(4)]),
      // Same again, and a record's metadata changes only in a nested field.
      snapshot([connection(1, 12), connection(2, 26, { chains: ["node-9", "Big"] }), { ...connection(4, 41), metadata: { ...connection(4).metadata, uid: 7 } }]),
      // A duplicate id, a record without counters, one that is no object, and an empty snapshot.
      snapshot([connection(1, 13), connection(1, 99), { ...connection(5), upload: "x" }, "odd", null]),
      snapshot([]),
      snapshot([connection(1, 14)]),
    ];
    const freshCounts: number[] = [];
    frames.forEach((f, i) => {
      const text = channelText(3, i, f);
      const { lean, message } = through(text);
      // The same value and the same text, keys in their order but the list's place in the snapshot.
      expect(message).toEqual(JSON.parse(text));
      expect(JSON.stringify((message as { frame: { message: { connections: unknown } } }).frame.message.connections)).toBe(JSON.stringify(f.connections));
      freshCounts.push(freshCount(lean));
    });
    // The first snapshot whole; then only what changed besides the counters.
    expect(freshCounts).toEqual([3, 2, 1, 4, 0, 1]);
  });

  it("keeps each channel apart, starts a channel afresh after its end, and passes other messages on as text", () => {
    const through = pipe();
    const a = snapshot([connection(1)]);
    expect(freshCount(through(channelText(3, 0, a)).lean)).toBe(1);
    // Another channel's first snapshot of the same records is whole.
    expect(freshCount(through(channelText(4, 0, a)).lean)).toBe(1);
    expect(JSON.parse(through(channelText(3, 1, a)).lean!.fresh)).toEqual([0]);

    const end = JSON.stringify({ frame: { end: true, index: 2 }, id: 3, kind: "channel" });
    expect(through(end)).toEqual({ lean: null, message: JSON.parse(end) });
    expect(freshCount(through(channelText(3, 0, a)).lean)).toBe(1);

    for (const text of [
      JSON.stringify({ kind: "answer", id: 9, ok: true, value: { connections: [] } }),
      JSON.stringify({ kind: "event", event: "zelto://refresh-profiles", payload: null }),
      channelText(3, 5, { type: "Text", data: "{}" }),
      channelText(3, 6, [1, 2]),
      '{"frame": not json',
    ]) {
      const r = createFrameReducer().reduce(text);
      expect(r).toEqual({ kind: "text", text });
    }
  });

  it("holds the last snapshot of the four channels fed last only, a dropped one starting afresh", () => {
    const through = pipe();
    const a = snapshot([connection(1), connection(2)]);
    // Channels 1 to 5 in turn, as streams a page opened and closed without an end.
    for (let channel = 1; channel <= 5; channel++) expect(freshCount(through(channelText(channel, 0, a)).lean)).toBe(2);
    for (const channel of [2, 5]) expect(freshCount(through(channelText(channel, 1, a)).lean)).toBe(0);
    const again = channelText(1, 1, a);
    const { lean, message } = through(again);
    expect(freshCount(lean)).toBe(2);
    expect(message).toEqual(JSON.parse(again));
  });

  it("refuses a lean snapshot naming a place the window does not hold", () => {
    const reducer = createFrameReducer();
    reducer.reduce(channelText(3, 0, snapshot([connection(1)])));
    const lean = reducer.reduce(channelText(3, 1, snapshot([connection(1, 2)]))) as LeanSnapshot;
    expect(createFrameExpander().expand(lean)).toBeNull();
    // Forgotten on the worker's side, the next one comes whole.
    reducer.forget(3);
    const whole = reducer.reduce(channelText(3, 2, snapshot([connection(1, 3)]))) as LeanSnapshot;
    expect(freshCount(whole)).toBe(1);
  });
});

describe("a big answer that comes back the same", () => {
  it("is told as a repeat of the command's last answer, and only then", () => {
    const memory = createAnswerMemory();
    const view = { schemaVersion: 1, groups: [{ name: "Big", now: "a" }] };
    // What each answer becomes: null (not read), whole text, whole text to remember, or a repeat.
    const steps: [string, string, ReducedMessage | null | "whole" | "remember"][] = [
      ["out", invokeText(1, "get_proxy_view"), null],
      ["in", answerText(1, view), "remember"],
      ["out", invokeText(2, "get_proxy_view"), null],
      ["in", answerText(2, view), { kind: "repeat", id: 2 }],
      // Another command's answer, even the same text, and a channel message are not read.
      ["out", invokeText(3, "get_zelto_config"), null],
      ["in", answerText(3, view), null],
      ["in", channelText(3, 0, snapshot([])), null],
      // A changed view, then a refusal: each comes whole, and the refusal is not a last answer.
      ["out", invokeText(4, "get_proxy_view"), null],
      ["in", answerText(4, { ...view, groups: [{ name: "Big", now: "b" }] }), "remember"],
      ["out", invokeText(5, "get_proxy_view"), null],
      ["in", answerText(5, "the core is not running", false), "whole"],
      ["out", invokeText(6, "get_proxy_view"), null],
      ["in", answerText(6, { ...view, groups: [{ name: "Big", now: "b" }] }), "remember"],
      // An answer to an id never asked.
      ["in", answerText(9, view), null],
    ];
    for (const [way, text, expected] of steps) {
      if (way === "out") {
        memory.sent(text);
        continue;
      }
      const got = memory.answer(text);
      if (expected === "remember") expect(got).toEqual({ kind: "text", text, remember: true });
      else if (expected === "whole") expect(got).toEqual({ kind: "text", text });
      else expect(got).toEqual(expected);
    }
  });

  it("is answered in the window with the value the last one became, made lean once", () => {
    const worker = new FakeWorker();
    const s = new WorkerSocket("ws://x/ipc", () => worker);
    const values: unknown[] = [];
    s.onmessage = (e: SocketMessage) => values.push(((e.parsed ?? JSON.parse(String(e.data))) as { value: unknown }).value);
    worker.report({ kind: "started" });
    worker.report({ kind: "open" });
    const view = { schemaVersion: 1, records: { "c:1": { name: "a", type: "ss", history: [], extra: {} } }, groups: [] };
    s.send(invokeText(1, "get_proxy_view"));
    worker.receive(answerText(1, view));
    s.send(invokeText(2, "get_proxy_view"));
    worker.receive(answerText(2, view));
    expect(values[1]).toBe(values[0]);
    const lean = leanProxyView(values[0]) as { records: Record<string, unknown> };
    const record = lean.records["c:1"];
    expect(leanProxyView(values[1])).toBe(lean);
    expect(lean.records["c:1"]).toBe(record);
  });
});

// A worker double: the reducer behind a message port, as the real worker runs it.
class FakeWorker {
  onmessage: ((e: MessageEvent<WorkerSocketReport>) => void) | null = null;
  onerror: ((e: ErrorEvent) => void) | null = null;
  requests: WorkerSocketRequest[] = [];
  terminated = false;
  reducer = createFrameReducer();
  answers = createAnswerMemory();
  postMessage(r: WorkerSocketRequest) {
    this.requests.push(r);
    if (r.op === "send") this.answers.sent(r.text);
  }
  terminate() {
    this.terminated = true;
  }
  report(r: WorkerSocketReport) {
    this.onmessage?.({ data: structuredClone(r) } as MessageEvent<WorkerSocketReport>);
  }
  receive(text: string) {
    this.report(this.answers.answer(text) ?? this.reducer.reduce(text));
  }
}

class FakeDirect {
  onopen: (() => void) | null = null;
  onerror: (() => void) | null = null;
  onclose: ((e: { code: number }) => void) | null = null;
  onmessage: ((e: { data: string }) => void) | null = null;
  sent: string[] = [];
  constructor(readonly url: string) {}
  send(t: string) {
    this.sent.push(t);
  }
  close() {}
}

function watch(s: WorkerSocket) {
  const seen: unknown[] = [];
  s.onopen = () => seen.push(["open", s.readyState]);
  s.onerror = () => seen.push(["error"]);
  s.onclose = (e) => seen.push(["close", e.code, s.readyState]);
  s.onmessage = (e: SocketMessage) => seen.push(["message", e.parsed ?? JSON.parse(String(e.data))]);
  return seen;
}

describe("the command socket in a worker", () => {
  it("opens, sends and delivers in order, snapshots rebuilt, then closes with the socket's code", () => {
    const worker = new FakeWorker();
    const s = new WorkerSocket("ws://127.0.0.1/ipc", () => worker);
    const seen = watch(s);
    expect(worker.requests).toEqual([{ op: "open", url: "ws://127.0.0.1/ipc" }]);
    worker.report({ kind: "started" });
    worker.report({ kind: "open" });
    s.send("call");
    const answer = JSON.stringify({ kind: "answer", id: 1, ok: true, value: 5 });
    const first = channelText(2, 0, snapshot([connection(1), connection(2)]));
    const second = channelText(2, 1, snapshot([connection(2, 30), connection(1, 20)]));
    for (const t of [answer, first, second]) worker.receive(t);
    worker.report({ kind: "error" });
    worker.report({ kind: "close", code: 4001 });
    expect(worker.requests[1]).toEqual({ op: "send", text: "call" });
    expect(seen).toEqual([
      ["open", 1],
      ["message", JSON.parse(answer)],
      ["message", JSON.parse(first)],
      ["message", JSON.parse(second)],
      ["error"],
      ["close", 4001, 3],
    ]);
    expect(worker.terminated).toBe(true);
  });

  it("opens the socket from the window's thread when the worker's never opened", () => {
    const worker = new FakeWorker();
    const directs: FakeDirect[] = [];
    const s = new WorkerSocket("ws://x/ipc", () => worker, (u) => {
      const d = new FakeDirect(u);
      directs.push(d);
      return d as unknown as WebSocket;
    });
    const seen = watch(s);
    worker.report({ kind: "started" });
    worker.report({ kind: "error" });
    worker.report({ kind: "close", code: 1006 });
    expect(worker.terminated).toBe(true);
    expect(seen).toEqual([]);
    // Its outcome is the socket's: here it fails too.
    directs[0].onerror!();
    directs[0].onclose!({ code: 1006 });
    expect(seen).toEqual([["error"], ["close", 1006, 3]]);
  });

  it("asks for a whole snapshot when a lean one cannot be rebuilt, and delivers nothing for it", () => {
    const worker = new FakeWorker();
    const s = new WorkerSocket("ws://x/ipc", () => worker);
    const seen = watch(s);
    worker.reducer.reduce(channelText(2, 0, snapshot([connection(1)])));
    worker.receive(channelText(2, 1, snapshot([connection(1, 5)])));
    expect(seen).toEqual([]);
    expect(worker.requests.at(-1)).toEqual({ op: "forget", channel: 2 });
  });

  it.each([
    ["the worker cannot be made", false],
    ["the worker's script fails before it starts", true],
  ])("holds a plain socket itself when %s, and the worker failing later ends the socket", (_what, loads) => {
    const directs: FakeDirect[] = [];
    const direct = (u: string) => {
      const d = new FakeDirect(u);
      directs.push(d);
      return d as unknown as WebSocket;
    };
    const worker = new FakeWorker();
    const s = new WorkerSocket("ws://x/ipc", () => {
      if (!loads) throw new Error("no workers here");
      return worker;
    }, direct);
    const seen = watch(s);
    if (loads) {
      expect(directs).toHaveLength(0);
      worker.onerror!({} as ErrorEvent);
      expect(worker.terminated).toBe(true);
    }
    expect(directs).toHaveLength(1);
    directs[0].onopen!();
    s.send("call");
    directs[0].onmessage!({ data: '{"kind":"event","event":"e","payload":1}' });
    directs[0].onclose!({ code: 1000 });
    expect(directs[0].url).toBe("ws://x/ipc");
    expect(directs[0].sent).toEqual(["call"]);
    expect(seen).toEqual([["open", 1], ["message", { kind: "event", event: "e", payload: 1 }], ["close", 1000, 3]]);

    // A worker that had started and then failed took its socket with it.
    const started = new FakeWorker();
    const t = new WorkerSocket("ws://x/ipc", () => started, direct);
    const heard = watch(t);
    started.report({ kind: "started" });
    started.report({ kind: "open" });
    started.onerror!({} as ErrorEvent);
    expect(heard).toEqual([["open", 1], ["error"], ["close", 1006, 3]]);
    expect(directs).toHaveLength(1);
  });
});

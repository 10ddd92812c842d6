import { describe, expect, it } from "vitest";

import { createSocketBridge } from "@/services/headless-bridge";
import { invokeAcrossRestart, setBridge, type ConnectionLost, type RunOutcome } from "@/services/ipc";

// A socket double that answers every invoke as the headless server would for the event plugin.
class FakeSocket {
  static all: FakeSocket[] = [];
  readyState = 0;
  sent: { command: string; args: Record<string, unknown> }[] = [];
  onopen: (() => void) | null = null;
  onerror: (() => void) | null = null;
  onclose: (() => void) | null = null;
  onmessage: ((e: { data: string }) => void) | null = null;
  nextListener = 1;
  constructor() {
    FakeSocket.all.push(this);
    queueMicrotask(() => {
      this.readyState = 1;
      this.onopen?.();
    });
  }
  send(text: string) {
    const m = JSON.parse(text);
    this.sent.push({ command: m.command, args: m.args });
    const value = m.command === "plugin:event|listen" ? this.nextListener++ : null;
    queueMicrotask(() => this.onmessage?.({ data: JSON.stringify({ kind: "answer", id: m.id, ok: true, value }) }));
  }
  event(event: string, payload: unknown) {
    this.onmessage?.({ data: JSON.stringify({ kind: "event", event, payload }) });
  }
  close() {
    this.readyState = 3;
    this.onclose?.();
  }
}

const settle = () => new Promise((r) => setTimeout(r, 0));
const commands = (s: FakeSocket) => s.sent.map((m) => [m.command, m.args]);

describe("the headless bridge's listeners", () => {
  it("registers an event once, unregisters after its last handler, and again on a new socket", async () => {
    FakeSocket.all = [];
    const bridge = createSocketBridge("ws://127.0.0.1/ipc", () => new FakeSocket() as unknown as WebSocket);
    const heard: string[] = [];
    const stopA = await bridge.listen("zelto://refresh-profiles", () => heard.push("a"));
    const stopB = await bridge.listen("zelto://refresh-profiles", () => heard.push("b"));
    const socket = FakeSocket.all[0];
    expect(commands(socket)).toEqual([["plugin:event|listen", { event: "zelto://refresh-profiles" }]]);

    socket.event("zelto://refresh-profiles", null);
    expect(heard).toEqual(["a", "b"]);

    stopA();
    await settle();
    expect(socket.sent).toHaveLength(1);
    stopB();
    await settle();
    expect(commands(socket)[1]).toEqual(["plugin:event|unlisten", { event: "zelto://refresh-profiles", eventId: 1 }]);

    // A handler that stays across a reconnect is registered on the new socket.
    await bridge.listen("profile-changed", () => heard.push("changed"));
    socket.close();
    await bridge.invoke("echo", {});
    await settle();
    const second = FakeSocket.all[1];
    expect(commands(second)).toContainEqual(["plugin:event|listen", { event: "profile-changed" }]);
    second.event("profile-changed", "uid");
    expect(heard).toEqual(["a", "b", "changed"]);
  });

  it("a refused listen rejects and keeps no handler", async () => {
    FakeSocket.all = [];
    const bridge = createSocketBridge("ws://127.0.0.1/ipc", () => {
      const s = new FakeSocket();
      s.send = (text: string) => {
        const m = JSON.parse(text);
        queueMicrotask(() => s.onmessage?.({ data: JSON.stringify({ kind: "answer", id: m.id, ok: false, value: "refused" }) }));
      };
      return s as unknown as WebSocket;
    });
    const heard: unknown[] = [];
    await expect(bridge.listen("x", (p) => heard.push(p))).rejects.toBe("refused");
    FakeSocket.all[0].event("x", 1);
    expect(heard).toEqual([]);
  });
});

describe("Kept: calls the command socket's end cuts off", () => {
  // A socket that never answers a call, as the shell's is while the program restarts.
  const silentBridge = (outcome: RunOutcome) => {
    FakeSocket.all = [];
    const ends: number[] = [];
    const bridge = createSocketBridge(
      "ws://127.0.0.1/ipc",
      () => {
        const s = new FakeSocket();
        s.send = () => undefined;
        return s as unknown as WebSocket;
      },
      async (code) => (ends.push(code), outcome),
    );
    setBridge(bridge);
    return { bridge, ends, close: () => FakeSocket.all[0].close() };
  };

  it("fail with the detail they always had and what became of the program", async () => {
    const { bridge, ends, close } = silentBridge("ended");
    const call = bridge.invoke("get_profiles", {});
    const failure = call.then(() => null, (e: ConnectionLost) => e);
    await settle();
    close();
    const e = (await failure)!;
    expect(e.detail).toBe("the shell's command socket closed");
    expect(await e.connectionLost).toBe("ended");
    expect(ends).toEqual([1006]);
  });

  it.each([
    ["the program comes back: the call never settles, the page loads itself again", "back", "pending"],
    ["the program has ended: the call fails", "ended", "failed"],
    ["the program runs on: the call fails", "alive", "failed"],
  ] as const)("a command whose answer is a restart, when %s", async (_, outcome, want) => {
    const { close } = silentBridge(outcome);
    let state = "pending";
    void invokeAcrossRestart("restart_app").then(
      () => (state = "answered"),
      () => (state = "failed"),
    );
    await settle();
    close();
    // Both awaits of the cut-off call and of what became of the program have run by now.
    await settle();
    expect(state).toBe(want);
  });
});

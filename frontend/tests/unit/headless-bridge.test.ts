import { describe, expect, it } from "vitest";

import { createSocketBridge } from "@/services/headless-bridge";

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

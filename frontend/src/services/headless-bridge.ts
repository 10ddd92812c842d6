// The headless shell's transport: the same call interface over one WebSocket to the server that
// served the page. The socket carries calls out, and answers, channel frames and events back;
// the page's token travels as the server's cookie, so nothing here knows it.
import { createBridgeListeners } from "@/services/bridge-listeners.js";
import { createRunFollower } from "@/services/headless-run";
import { deliverChannelMessage, type ConnectionLost, type RunOutcome, type ShellBridge, type UnlistenFn } from "@/services/ipc";
import { WorkerSocket, type SocketMessage } from "@/services/worker-socket";

declare global {
  interface Window {
    /** Set by the headless shell in the entry document: where its command socket listens. */
    __TOLVANE_HEADLESS__?: { ipc: string; asset?: string };
  }
}

type Incoming =
  | { kind: "answer"; id: number; ok: boolean; value: unknown }
  | { kind: "channel"; id: number; frame: unknown }
  | { kind: "event"; event: string; payload: unknown };

// The socket a page opens: held by a worker where the page can start one (worker-socket.ts).
const openSocket = (url: string): WebSocket => new WorkerSocket(url) as unknown as WebSocket;

/**
 * `onEnd` hears the close code of every socket that ends and answers what became of the program
 * (headless-run.ts); the calls still waiting on that socket fail with it (a `ConnectionLost`).
 */
export function createSocketBridge(
  url: string,
  makeSocket: (url: string) => WebSocket = openSocket,
  onEnd: (code: number) => Promise<RunOutcome> = async () => "alive",
): ShellBridge {
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  const events = createBridgeListeners((command, args) => bridge.invoke(command, args));
  let nextId = 1;
  let socket: WebSocket | null = null;
  let opened: Promise<WebSocket> | null = null;

  const connect = (): Promise<WebSocket> => {
    if (opened) return opened;
    opened = new Promise((resolve, reject) => {
      const ws = makeSocket(url);
      ws.onopen = () => {
        resolve(ws);
        events.registerAgain();
      };
      ws.onerror = () => reject({ detail: "the shell's command socket failed" });
      ws.onclose = (e?: CloseEvent) => {
        const outcome = onEnd(e?.code ?? 1006);
        opened = null;
        socket = null;
        events.forget();
        const lost: ConnectionLost = { detail: "the shell's command socket closed", connectionLost: outcome };
        for (const p of pending.values()) p.reject(lost);
        pending.clear();
      };
      ws.onmessage = (e: SocketMessage) => {
        let msg: Incoming;
        try {
          msg = (e.parsed as Incoming | undefined) ?? JSON.parse(String(e.data));
        } catch {
          return;
        }
        if (msg.kind === "answer") {
          const p = pending.get(msg.id);
          pending.delete(msg.id);
          if (p) (msg.ok ? p.resolve : p.reject)(msg.value);
        } else if (msg.kind === "channel") {
          // Through the page's entry point, which is the channel registry of ipc.ts.
          (window.__TOLVANE_IPC__?.deliverChannelMessage ?? deliverChannelMessage)(msg.id, msg.frame);
        } else if (msg.kind === "event") {
          events.deliver(msg.event, msg.payload);
        }
      };
      socket = ws;
    });
    return opened;
  };

  const bridge: ShellBridge = {
    async invoke(command, args) {
      const ws = socket && socket.readyState === 1 ? socket : await connect();
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        ws.send(JSON.stringify({ kind: "invoke", id, command, args }));
      });
    },
    listen: (event, handler): Promise<UnlistenFn> => events.listen(event, handler),
  };
  return bridge;
}

// Installed before any page script asks for a bridge, only in a page the headless shell served.
if (typeof window !== "undefined" && window.__TOLVANE_HEADLESS__ && !window.__TOLVANE_BRIDGE__) {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const followRun = createRunFollower();
  window.__TOLVANE_BRIDGE__ = createSocketBridge(`${scheme}//${location.host}${window.__TOLVANE_HEADLESS__.ipc}`, undefined, followRun);
}

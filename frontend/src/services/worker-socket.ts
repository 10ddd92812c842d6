// The headless bridge's command socket held by a worker (command-socket.worker.ts): a socket with
// the members the bridge uses, whose messages arrive parsed when the worker sent them lean
// (lean-frames.ts) and as text otherwise. Where no worker can start, or the worker's socket never
// opens, the same object holds a plain WebSocket instead, so the bridge behaves alike either way.
import { createFrameExpander, type ReducedMessage } from "@/services/lean-frames";

export type WorkerSocketRequest =
  | { op: "open"; url: string }
  | { op: "send"; text: string }
  | { op: "close" }
  | { op: "forget"; channel: number };

export type WorkerSocketReport =
  | { kind: "started" }
  | { kind: "open" }
  | { kind: "error" }
  | { kind: "close"; code: number }
  | ReducedMessage;

/** A socket message as the bridge reads it: the text, or the message already parsed. */
export interface SocketMessage {
  data: unknown;
  parsed?: unknown;
}

type WorkerLike = Pick<Worker, "postMessage" | "terminate"> & {
  onmessage: ((e: MessageEvent<WorkerSocketReport>) => void) | null;
  onerror: ((e: ErrorEvent) => void) | null;
};

const startWorker = (): WorkerLike =>
  new Worker(new URL("./command-socket.worker.ts", import.meta.url), { type: "module", name: "command-socket" });

export class WorkerSocket {
  readyState = 0;
  onopen: (() => void) | null = null;
  onerror: (() => void) | null = null;
  onclose: ((e: { code: number }) => void) | null = null;
  onmessage: ((e: SocketMessage) => void) | null = null;

  #url: string;
  #worker: WorkerLike | null = null;
  #direct: WebSocket | null = null;
  #started = false;
  #expander = createFrameExpander();
  // The value of the last answer that may repeat (one command does), shared with every repeat.
  #remembered: unknown = undefined;
  #directSocket: (url: string) => WebSocket;

  constructor(url: string, start: () => WorkerLike = startWorker, direct: (url: string) => WebSocket = (u) => new WebSocket(u)) {
    this.#url = url;
    this.#directSocket = direct;
    let worker: WorkerLike;
    try {
      worker = start();
    } catch {
      this.#openDirect();
      return;
    }
    this.#worker = worker;
    worker.onmessage = (e) => this.#report(e.data);
    worker.onerror = () => {
      // A worker that never started (its script could not load) leaves the socket to this thread;
      // one that failed later took the socket with it.
      this.#stopWorker();
      if (!this.#started) this.#openDirect();
      else this.#closed(1006, true);
    };
    worker.postMessage({ op: "open", url } satisfies WorkerSocketRequest);
  }

  send(text: string): void {
    if (this.#direct) this.#direct.send(text);
    else this.#worker?.postMessage({ op: "send", text } satisfies WorkerSocketRequest);
  }

  close(): void {
    if (this.#direct) this.#direct.close();
    else this.#worker?.postMessage({ op: "close" } satisfies WorkerSocketRequest);
  }

  #report(r: WorkerSocketReport): void {
    switch (r.kind) {
      case "started":
        this.#started = true;
        return;
      case "open":
        this.readyState = 1;
        this.onopen?.();
        return;
      case "error":
        if (this.readyState === 1) this.onerror?.();
        return;
      case "close":
        this.#stopWorker();
        // A socket the worker could never open is tried once more from this thread, which tells
        // how that one ends: whatever kept the worker's out keeps the page working.
        if (this.readyState === 0) this.#openDirect();
        else this.#closed(r.code, false);
        return;
      case "text":
        if (r.ended !== undefined) this.#expander.forget(r.ended);
        if (r.remember) {
          // An answer that may come again: parsed here, and its value kept to answer a repeat.
          let message: { value?: unknown } | null;
          try {
            message = JSON.parse(r.text);
          } catch {
            // As the bridge does with a message it cannot read: nothing to answer with.
            message = null;
          }
          this.#remembered = message?.value;
          this.onmessage?.(message ? { data: "", parsed: message } : { data: r.text });
        } else {
          this.onmessage?.({ data: r.text });
        }
        return;
      case "repeat":
        this.onmessage?.({ data: "", parsed: { id: r.id, kind: "answer", ok: true, value: this.#remembered } });
        return;
      case "lean": {
        const message = this.#expander.expand(r);
        if (message === null) {
          // Should not happen: both halves see the same messages. The next snapshot comes whole.
          console.warn("[WorkerSocket] a lean snapshot named a record this page does not hold; asking for it whole");
          this.#worker?.postMessage({ op: "forget", channel: r.channel } satisfies WorkerSocketRequest);
          return;
        }
        this.onmessage?.({ data: "", parsed: message });
        return;
      }
    }
  }

  #closed(code: number, failed: boolean): void {
    if (this.readyState === 3) return;
    this.readyState = 3;
    if (failed) this.onerror?.();
    this.onclose?.({ code });
  }

  #stopWorker(): void {
    this.#worker?.terminate();
    this.#worker = null;
  }

  #openDirect(): void {
    const ws = this.#directSocket(this.#url);
    this.#direct = ws;
    ws.onopen = () => {
      this.readyState = 1;
      this.onopen?.();
    };
    ws.onerror = () => this.onerror?.();
    ws.onclose = (e) => this.#closed(e?.code ?? 1006, false);
    ws.onmessage = (e) => this.onmessage?.({ data: e.data });
  }
}

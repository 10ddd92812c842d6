// One live stream of the core (traffic, memory, connections, their count, logs) as the front end
// holds it: the controller command that opened it, the stream id it answered and the listeners of
// its messages. The back end relays each text frame of the core on the stream's channel, an object
// for the core's JSON frames and a string for plain text or "Websocket error: …"; every message is
// handed on as {type: "Text", data: text}, so the hooks read one form. A frame that came as an object
// also keeps it as `value`, and its text is only written when somebody reads `data`: the connection
// store reads the object, which spares it writing and parsing megabytes of text per snapshot.
import { Channel } from "@/services/ipc";
import * as mihomo from "@/services/mihomo";
import { debugLog } from "@/services/cache";

export interface StreamMessage {
  type: string;
  data: string;
  value?: object;
}

export type StreamListener = (message: StreamMessage) => void;

/** A text the back end sends when the core's stream broke. */
export const isStreamError = (text: string) => text.startsWith("Websocket error");

/** The one form the hooks read. */
export function normalizeStreamMessage(raw: unknown): StreamMessage {
  if (raw && typeof raw === "object" && !Array.isArray(raw)) {
    const m = raw as { type?: unknown; data?: unknown };
    if (m.type === "Text" && typeof m.data === "string") return { type: "Text", data: m.data };
  }
  if (typeof raw === "string") return { type: "Text", data: raw };
  const textOf = () => {
    try {
      return JSON.stringify(raw) ?? String(raw);
    } catch {
      return String(raw);
    }
  };
  if (!raw || typeof raw !== "object") return { type: "Text", data: textOf() };
  let text: string | undefined;
  return {
    type: "Text",
    value: raw,
    get data() {
      return (text ??= textOf());
    },
  };
}

// Messages that arrive before the first listener (the stream's first frame can overtake the answer
// that carries its id) are held, at most this many.
const EARLY_LIMIT = 16;

export class MihomoStream {
  static readonly #open = new Set<MihomoStream>();

  #id: mihomo.StreamId | null = null;
  #channel: Channel<unknown> | null = null;
  #listeners = new Set<StreamListener>();
  #early: StreamMessage[] | null = [];
  #closed = false;

  private constructor(readonly kind: string) {}

  get id(): mihomo.StreamId | null {
    return this.#id;
  }

  get closed(): boolean {
    return this.#closed;
  }

  static connect_traffic(): Promise<MihomoStream> {
    return MihomoStream.#open_with("traffic", mihomo.wsTraffic);
  }

  static connect_memory(): Promise<MihomoStream> {
    return MihomoStream.#open_with("memory", mihomo.wsMemory);
  }

  static connect_connections(): Promise<MihomoStream> {
    return MihomoStream.#open_with("connections", mihomo.wsConnections);
  }

  static connect_connections_count(): Promise<MihomoStream> {
    return MihomoStream.#open_with("connections count", mihomo.wsConnectionsCount);
  }

  static connect_logs(level: string): Promise<MihomoStream> {
    return MihomoStream.#open_with(`logs ${level}`, (channel) => mihomo.wsLogs(level, channel));
  }

  static async #open_with(
    kind: string,
    open: (channel: Channel<unknown>) => Promise<mihomo.StreamId>,
  ): Promise<MihomoStream> {
    const stream = new MihomoStream(kind);
    const channel = new Channel<unknown>((raw) => stream.#deliver(raw));
    let id: mihomo.StreamId;
    try {
      id = await open(channel);
    } catch (e) {
      channel.close();
      throw e;
    }
    stream.#id = id;
    stream.#channel = channel;
    MihomoStream.#open.add(stream);
    debugLog(`[MihomoStream] ${kind} stream ${id} opened`);
    return stream;
  }

  /** The streams the page holds open. */
  static openStreams(): ReadonlySet<MihomoStream> {
    return MihomoStream.#open;
  }

  #deliver(raw: unknown): void {
    if (this.#closed) return;
    const message = normalizeStreamMessage(raw);
    if (this.#early) {
      if (this.#early.length < EARLY_LIMIT) this.#early.push(message);
      return;
    }
    for (const listener of [...this.#listeners]) listener(message);
  }

  addListener(listener: StreamListener): () => void {
    if (this.#closed) return () => {};
    this.#listeners.add(listener);
    const early = this.#early;
    if (early) {
      this.#early = null;
      for (const message of early) listener(message);
    }
    return () => {
      this.#listeners.delete(listener);
    };
  }

  close(): void {
    if (this.#closed) return;
    this.#closed = true;
    this.#listeners.clear();
    this.#early = null;
    MihomoStream.#open.delete(this);
    this.#channel?.close();
    if (this.#id === null) return;
    debugLog(`[MihomoStream] ${this.kind} stream ${this.#id} closed`);
    void mihomo.wsDisconnect(this.#id).catch(() => undefined);
  }

  /** Closes every stream of the page, then has the back end drop any left from an earlier page. */
  static async cleanupAll(): Promise<void> {
    for (const stream of [...MihomoStream.#open]) stream.close();
    MihomoStream.#open.clear();
    await mihomo.clearAllWsConnections().catch(() => undefined);
  }
}

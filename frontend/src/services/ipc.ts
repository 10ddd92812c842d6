// The one call interface between the front end and the back end. A shell plugs in a `ShellBridge`
// (the desktop web view's message handler, or the headless shell's HTTP and WebSocket transport);
// tests and development use the command stub. Commands are called by name with one argument object;
// progress channels travel as "__CHANNEL__:<id>" and are fed back through `deliverChannelMessage`;
// back-end events reach `listen` handlers.

export type UnlistenFn = () => void;

export interface ShellBridge {
  /** Calls a command; resolves with its JSON answer, rejects with the back end's failure value. */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to a back-end event (or a window event such as "window://resize"). */
  listen(event: string, handler: (payload: unknown) => void): Promise<UnlistenFn> | UnlistenFn;
}

declare global {
  interface Window {
    /** Installed by the shell's initialisation script before page scripts run. */
    __TOLVANE_BRIDGE__?: ShellBridge;
    /** Entry points the shells call by evaluating script or from their socket handlers. */
    __TOLVANE_IPC__?: {
      deliverChannelMessage: (id: number, raw: unknown) => void;
      emitEvent: (event: string, payload: unknown) => void;
    };
    __TOLVANE_USE_STUB__?: boolean;
    // Set by the update splash window before its page starts: the splash replaces the page, so the
    // application does not start there.
    __TOLVANE_UPDATE_SPLASH__?: boolean;
  }
}

let bridge: ShellBridge | null = null;

export function setBridge(next: ShellBridge | null): void {
  bridge = next;
}

export function getBridge(): ShellBridge {
  if (bridge) return bridge;
  if (typeof window !== "undefined" && window.__TOLVANE_BRIDGE__) {
    bridge = window.__TOLVANE_BRIDGE__;
    return bridge;
  }
  throw new Error("No shell bridge is installed");
}

export function hasBridge(): boolean {
  return bridge !== null || (typeof window !== "undefined" && !!window.__TOLVANE_BRIDGE__);
}

const channels = new Map<number, Channel<any>>();
let nextChannelId = 1;

type ChannelFrame<T> = { index: number; message: T } | { index: number; end: true };

/**
 * A progress channel: the back end sends numbered messages and a final end marker; the channel
 * hands them to `onmessage` strictly in index order and unregisters itself after the end.
 */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void = () => {};
  #next = 0;
  #held = new Map<number, ChannelFrame<T>>();
  #endIndex: number | null = null;

  constructor(onmessage?: (message: T) => void) {
    this.id = nextChannelId++;
    if (onmessage) this.onmessage = onmessage;
    channels.set(this.id, this);
  }

  /** Feeds one raw frame {index, message} or {index, end}. */
  receive(raw: unknown): void {
    const frame = raw as ChannelFrame<T>;
    if (!frame || typeof frame.index !== "number") return;
    if ("end" in frame) this.#endIndex = frame.index;
    else this.#held.set(frame.index, frame);
    while (this.#held.has(this.#next)) {
      const f = this.#held.get(this.#next)!;
      this.#held.delete(this.#next);
      this.#next++;
      if ("message" in f) this.onmessage(f.message);
    }
    if (this.#endIndex !== null && this.#next >= this.#endIndex) this.close();
  }

  close(): void {
    channels.delete(this.id);
  }

  get isOpen(): boolean {
    return channels.has(this.id);
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

export function deliverChannelMessage(id: number, raw: unknown): void {
  channels.get(id)?.receive(raw);
}

// Events pushed by a shell that evaluates script rather than calling listen handlers itself.
const pushedListeners = new Map<string, Set<(payload: unknown) => void>>();

export function emitPushedEvent(event: string, payload: unknown): void {
  pushedListeners.get(event)?.forEach((h) => h(payload));
}

export function onPushedEvent(event: string, handler: (payload: unknown) => void): UnlistenFn {
  let set = pushedListeners.get(event);
  if (!set) pushedListeners.set(event, (set = new Set()));
  set.add(handler);
  return () => set!.delete(handler);
}

if (typeof window !== "undefined") {
  window.__TOLVANE_IPC__ = { deliverChannelMessage, emitEvent: emitPushedEvent };
}

/** Argument values are sent as JSON; channels become their wire text. */
function wireArgs(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(args)) out[k] = v instanceof Channel ? v.toJSON() : v;
  return out;
}

export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  let b: ShellBridge;
  try {
    b = getBridge();
  } catch (e) {
    return Promise.reject(e);
  }
  return b.invoke(command, wireArgs(args)) as Promise<T>;
}

/** What became of the program after the shell's connection ended: it came back (the page then
 * loads itself again), it never went away, or it has ended. */
export type RunOutcome = "back" | "alive" | "ended";

/**
 * The failure of a call whose connection to the shell ended before the answer came, so that
 * nobody knows whether the command ran. `connectionLost` settles once it is known what became of
 * the program; `detail` is the text a notice shows.
 */
export interface ConnectionLost {
  detail: string;
  connectionLost: Promise<RunOutcome>;
}

/**
 * Calls a command whose answer may be the program's restart (the restart itself, a restore, an
 * update's install). A connection that ends under it is no failure when the program comes back:
 * the page loads itself again, so the call never settles. An error answer, or a connection lost
 * to a program that has ended or still runs, fails as any call does.
 */
export async function invokeAcrossRestart<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return await invoke<T>(command, args);
  } catch (e) {
    const outcome = (e as Partial<ConnectionLost> | null)?.connectionLost;
    if (outcome instanceof Promise && (await outcome) === "back") return new Promise<T>(() => {});
    throw e;
  }
}

export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<UnlistenFn> {
  const b = getBridge();
  return await b.listen(event, handler as (p: unknown) => void);
}

// `TrafficWorkerClient`: the page's one handle on the traffic monitor. It runs the monitor loop in a
// module worker when the page can create one and inline otherwise, queues what is posted before the
// loop is there, and hands every snapshot to its listeners. `ReferenceCounter` stops it when the
// last graph user goes, which drops the history.
import { debugLog } from "@/services/cache";
import { createMonitorLoop, type MonitorLoop, type MonitorRequest, type SnapshotMessage } from "@/services/traffic/monitor-loop";
import { TRAFFIC_MONITOR_CONFIG } from "@/services/traffic/sampler";

export type SnapshotListener = (snapshot: SnapshotMessage) => void;

interface Runner {
  post(request: MonitorRequest): void;
  stop(): void;
}

function startWorker(onSnapshot: (m: SnapshotMessage) => void): Runner | null {
  if (typeof Worker === "undefined") return null;
  try {
    const worker = new Worker(new URL("./traffic-monitor.worker.ts", import.meta.url), { type: "module", name: "traffic-monitor" });
    worker.onmessage = (e: MessageEvent<SnapshotMessage>) => {
      if (e.data?.type === "snapshot") onSnapshot(e.data);
    };
    worker.onerror = (e) => console.error("[TrafficWorkerClient] worker error:", e);
    return { post: (r) => worker.postMessage(r), stop: () => worker.terminate() };
  } catch (e) {
    console.warn("[TrafficWorkerClient] no worker, running the monitor inline:", e);
    return null;
  }
}

function startInline(onSnapshot: (m: SnapshotMessage) => void): Runner {
  let loop: MonitorLoop | null = createMonitorLoop(onSnapshot);
  return {
    post: (r) => loop?.handle(r),
    stop: () => {
      loop?.handle({ type: "stop" });
      loop = null;
    },
  };
}

export class TrafficWorkerClient {
  #runner: Runner | null = null;
  #starting = false;
  #queue: MonitorRequest[] = [];
  #listeners = new Set<SnapshotListener>();
  #range = TRAFFIC_MONITOR_CONFIG.defaultRangeMinutes;
  #inlineOnly: boolean;

  constructor(options: { inlineOnly?: boolean } = {}) {
    this.#inlineOnly = options.inlineOnly ?? false;
  }

  get started(): boolean {
    return this.#runner !== null || this.#starting;
  }

  get range(): number {
    return this.#range;
  }

  start(rangeMinutes: number = this.#range): void {
    this.#range = rangeMinutes;
    if (this.started) return;
    this.#starting = true;
    const deliver = (m: SnapshotMessage) => this.#listeners.forEach((l) => l(m));
    const runner = (!this.#inlineOnly && startWorker(deliver)) || startInline(deliver);
    runner.post({ type: "init", config: TRAFFIC_MONITOR_CONFIG, rangeMinutes: this.#range });
    this.#runner = runner;
    this.#starting = false;
    const queued = this.#queue;
    this.#queue = [];
    queued.forEach((r) => runner.post(r));
    debugLog("[TrafficWorkerClient] started");
  }

  stop(): void {
    this.#runner?.stop();
    this.#runner = null;
    this.#queue = [];
    debugLog("[TrafficWorkerClient] stopped");
  }

  onSnapshot(listener: SnapshotListener): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  #post(request: MonitorRequest): void {
    if (this.#runner) this.#runner.post(request);
    else this.#queue.push(request);
  }

  appendData(frame: { up?: number; down?: number }): void {
    if (!this.started) this.start();
    this.#post({ type: "append", payload: { up: frame.up ?? 0, down: frame.down ?? 0, timestamp: Date.now() } });
  }

  setRange(minutes: number): void {
    this.#range = minutes;
    this.#post({ type: "setRange", minutes });
  }

  requestSnapshot(): void {
    this.#post({ type: "requestSnapshot" });
  }
}

/** Counts the mounted graph users; the monitor stops with the last one. */
export class ReferenceCounter {
  #count = 0;
  constructor(private readonly onIdle: () => void) {}

  get count(): number {
    return this.#count;
  }

  acquire(): () => void {
    this.#count++;
    debugLog(`[TrafficWorkerClient] users: ${this.#count}`);
    let released = false;
    return () => {
      if (released) return;
      released = true;
      this.#count--;
      debugLog(`[TrafficWorkerClient] users: ${this.#count}`);
      if (this.#count === 0) this.onIdle();
    };
  }
}

let client: TrafficWorkerClient | null = null;
let users: ReferenceCounter | null = null;

/** The page's one client, created on first use. */
export function trafficWorkerClient(): TrafficWorkerClient {
  if (!client) client = new TrafficWorkerClient();
  return client;
}

export function trafficUsers(): ReferenceCounter {
  if (!users) users = new ReferenceCounter(() => client?.stop());
  return users;
}

/** Drops the page's client; for tests. */
export function resetTrafficWorkerClient(): void {
  client?.stop();
  client = null;
  users = null;
}

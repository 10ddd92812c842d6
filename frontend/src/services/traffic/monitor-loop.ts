// The traffic monitor's message loop around the sampler, the same in the worker and inline: `init`
// starts it with a range, `append` stores a sample and sends a snapshot at most every 200 ms,
// `setRange` and `requestSnapshot` send one at once, and an aging timer sends one each second when
// samples left the range although nothing new arrived.
import { TrafficSampler, type SamplerStats, type TrafficMonitorConfig, type TrafficSample } from "@/services/traffic/sampler";

export type MonitorRequest =
  | { type: "init"; config: TrafficMonitorConfig; rangeMinutes?: number }
  | { type: "append"; payload: { up?: number; down?: number; timestamp?: number } }
  | { type: "setRange"; minutes: number }
  | { type: "requestSnapshot" }
  | { type: "stop" };

export interface SnapshotMessage {
  type: "snapshot";
  dataPoints: TrafficSample[];
  samplerStats: SamplerStats;
  lastTimestamp: number | null;
}

const AGING_INTERVAL_MS = 1000;

const sameSamples = (a: readonly TrafficSample[], b: readonly TrafficSample[]) =>
  a.length === b.length && a.every((s, i) => s.timestamp === b[i].timestamp && s.up === b[i].up && s.down === b[i].down);

export interface MonitorLoop {
  handle(request: MonitorRequest): void;
}

export function createMonitorLoop(post: (message: SnapshotMessage) => void): MonitorLoop {
  let sampler: TrafficSampler | null = null;
  let range = 10;
  let lastTimestamp: number | null = null;
  let lastSent: TrafficSample[] = [];
  let scheduled: ReturnType<typeof setTimeout> | null = null;
  let aging: ReturnType<typeof setInterval> | null = null;

  const send = () => {
    if (!sampler) return;
    const dataPoints = sampler.range(range);
    lastSent = dataPoints;
    post({ type: "snapshot", dataPoints, samplerStats: sampler.stats(), lastTimestamp });
  };

  const stop = () => {
    if (scheduled !== null) clearTimeout(scheduled);
    if (aging !== null) clearInterval(aging);
    scheduled = aging = null;
    sampler?.clear();
    sampler = null;
    lastSent = [];
    lastTimestamp = null;
  };

  return {
    handle(request) {
      switch (request.type) {
        case "init": {
          stop();
          sampler = new TrafficSampler(request.config);
          range = request.rangeMinutes ?? request.config.defaultRangeMinutes;
          aging = setInterval(() => {
            if (scheduled !== null || !sampler) return;
            if (!sameSamples(sampler.range(range), lastSent)) send();
          }, AGING_INTERVAL_MS);
          send();
          return;
        }
        case "append": {
          if (!sampler) return;
          const p = request.payload;
          const timestamp = typeof p.timestamp === "number" ? p.timestamp : Date.now();
          sampler.add({ up: p.up ?? 0, down: p.down ?? 0, timestamp });
          lastTimestamp = timestamp;
          if (scheduled === null)
            scheduled = setTimeout(() => {
              scheduled = null;
              send();
            }, sampler.config.snapshotIntervalMs);
          return;
        }
        case "setRange":
          if (request.minutes === range) return;
          range = request.minutes;
          send();
          return;
        case "requestSnapshot":
          send();
          return;
        case "stop":
          stop();
          return;
      }
    },
  };
}

// The traffic monitor's history: ten minutes of raw rate samples and an hour of 5-sample averages.
// Pure code with no timers or messages, so the worker and the inline loop run exactly this, and
// tests drive it with their own clock. Both buffers only grow at the end; stale samples are passed
// over by a start index and cut away only once they are more than half of a large buffer.

export interface TrafficSample {
  up: number;
  down: number;
  timestamp: number;
}

export interface CompressedSample extends TrafficSample {
  samples: number;
}

export interface TrafficMonitorConfig {
  rawDataMinutes: number;
  compressedDataMinutes: number;
  compressionRatio: number;
  snapshotIntervalMs: number;
  defaultRangeMinutes: number;
}

export const TRAFFIC_MONITOR_CONFIG: TrafficMonitorConfig = {
  rawDataMinutes: 10,
  compressedDataMinutes: 60,
  compressionRatio: 5,
  snapshotIntervalMs: 200,
  defaultRangeMinutes: 10,
};

export interface SamplerStats {
  rawBufferSize: number;
  compressedBufferSize: number;
  compressionQueueSize: number;
  totalMemoryPoints: number;
}

const MINUTE = 60_000;
const RAW_COMPACT_AT = 512;
const COMPRESSED_COMPACT_AT = 256;

export class TrafficSampler {
  #raw: TrafficSample[] = [];
  #rawStart = 0;
  #compressed: CompressedSample[] = [];
  #compressedStart = 0;
  #queue: TrafficSample[] = [];

  constructor(readonly config: TrafficMonitorConfig = TRAFFIC_MONITOR_CONFIG) {}

  add(sample: TrafficSample, now: number = Date.now()): void {
    this.#raw.push(sample);
    const rawLimit = now - this.config.rawDataMinutes * MINUTE;
    while (this.#rawStart < this.#raw.length && this.#raw[this.#rawStart].timestamp <= rawLimit) this.#rawStart++;
    if (this.#rawStart > RAW_COMPACT_AT && this.#rawStart > this.#raw.length / 2) {
      this.#raw = this.#raw.slice(this.#rawStart);
      this.#rawStart = 0;
    }

    this.#queue.push(sample);
    if (this.#queue.length >= this.config.compressionRatio) {
      const n = this.#queue.length;
      const sum = this.#queue.reduce((acc, s) => ({ up: acc.up + s.up, down: acc.down + s.down, t: acc.t + s.timestamp }), { up: 0, down: 0, t: 0 });
      this.#compressed.push({ up: sum.up / n, down: sum.down / n, timestamp: sum.t / n, samples: n });
      this.#queue = [];
    }
    const compressedLimit = now - this.config.compressedDataMinutes * MINUTE;
    while (this.#compressedStart < this.#compressed.length && this.#compressed[this.#compressedStart].timestamp <= compressedLimit)
      this.#compressedStart++;
    if (this.#compressedStart > COMPRESSED_COMPACT_AT && this.#compressedStart > this.#compressed.length / 2) {
      this.#compressed = this.#compressed.slice(this.#compressedStart);
      this.#compressedStart = 0;
    }
  }

  /** The samples of the last `minutes`: averages before the raw window, raw samples within it, by time. */
  range(minutes: number, now: number = Date.now()): TrafficSample[] {
    const since = now - minutes * MINUTE;
    const out: TrafficSample[] = [];
    for (let i = this.#rawStart; i < this.#raw.length; i++) if (this.#raw[i].timestamp > since) out.push(this.#raw[i]);
    if (minutes <= this.config.rawDataMinutes) return out;
    const rawLimit = now - this.config.rawDataMinutes * MINUTE;
    for (let i = this.#compressedStart; i < this.#compressed.length; i++) {
      const c = this.#compressed[i];
      if (c.timestamp > since && c.timestamp <= rawLimit) out.push({ up: c.up, down: c.down, timestamp: c.timestamp });
    }
    return out.sort((a, b) => a.timestamp - b.timestamp);
  }

  stats(): SamplerStats {
    const rawBufferSize = this.#raw.length - this.#rawStart;
    const compressedBufferSize = this.#compressed.length - this.#compressedStart;
    const compressionQueueSize = this.#queue.length;
    return { rawBufferSize, compressedBufferSize, compressionQueueSize, totalMemoryPoints: rawBufferSize + compressedBufferSize + compressionQueueSize };
  }

  clear(): void {
    this.#raw = [];
    this.#rawStart = 0;
    this.#compressed = [];
    this.#compressedStart = 0;
    this.#queue = [];
  }
}

// Delay tests of proxies through the core, their results cached per group and test URL and merged
// with the history the core reports, and the notifications that keep the displays current. One
// manager serves the whole window.
import * as mihomo from "@/services/mihomo";
import { DELAY_ERROR, DELAY_TESTING, DEFAULT_DELAY_TIMEOUT, isValidTestUrl } from "@/features/proxies/api/delay-rules";
import type { DelayHistory, ProxyMember } from "@/features/proxies/api/proxy-view";

export const BUILTIN_TEST_URL = "http://cp.cloudflare.com/generate_204";
const CACHE_LIFETIME = 30 * 60 * 1000;
const MIN_VISIBLE = 500;
const MAX_PARALLEL = 10;
const STAGGER = 200;

export interface DelayUpdate {
  delay: number;
  elapsed?: number;
  updatedAt: number;
}

interface CacheEntry extends DelayUpdate {
  url: string;
}

export interface GroupDelays {
  of: (member: ProxyMember) => number;
}

type ItemCallback = (update: DelayUpdate) => void;

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

function onNextFrame(run: () => void) {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => run());
  else setTimeout(run, 0);
}

function keyOf(member: ProxyMember, group: string): string {
  const source = member.record?.source;
  if (member.kind === "node" && source) {
    return JSON.stringify([group, source.kind, source.kind === "provider" ? source.providerName : "", source.proxyName]);
  }
  return JSON.stringify([group, member.kind, member.name]);
}

function safely(run: () => void) {
  try {
    run();
  } catch (error) {
    console.error("delay listener failed", error);
  }
}

const historyDelay = (d: number) => (d === 0 ? DELAY_ERROR : d);

export class DelayManager {
  private urls = new Map<string, string>();
  private cache = new Map<string, CacheEntry>();
  private listeners = new Map<string, ItemCallback>();
  private itemsListeners = new Set<() => void>();
  private groupListeners = new Map<string, Set<() => void>>();
  private batches = new Map<string, number>();
  private snapshots = new Map<string, GroupDelays>();
  private multi = new Map<string, Map<string, GroupDelays>>();
  private queuedItems = new Map<string, DelayUpdate[]>();
  private queuedGroups = new Set<string>();
  private itemFrame = false;
  private groupFrame = false;

  setUrl(group: string, url: string | undefined) {
    const before = this.getUrl(group);
    const trimmed = (url ?? "").trim();
    if (isValidTestUrl(trimmed)) this.urls.set(group, trimmed);
    else this.urls.delete(group);
    if (this.getUrl(group) !== before) this.notifyGroup(group);
  }

  getUrl(group: string): string {
    return this.urls.get(group) ?? BUILTIN_TEST_URL;
  }

  setListener(member: ProxyMember, group: string, callback: ItemCallback) {
    this.listeners.set(keyOf(member, group), callback);
  }

  removeListener(member: ProxyMember, group: string) {
    this.listeners.delete(keyOf(member, group));
  }

  // Called once a frame after any member's stored delay changed: a list follows all its members'
  // delays through one subscription and reads them again with `getDelayUpdate`.
  addItemsListener(callback: () => void): () => void {
    this.itemsListeners.add(callback);
    return () => void this.itemsListeners.delete(callback);
  }

  addGroupListener(group: string, callback: () => void): () => void {
    let set = this.groupListeners.get(group);
    if (!set) this.groupListeners.set(group, (set = new Set()));
    set.add(callback);
    return () => void set.delete(callback);
  }

  groupDelays(group: string): GroupDelays {
    let snap = this.snapshots.get(group);
    if (!snap) {
      snap = { of: (member) => this.getDelayFix(member, group) };
      this.snapshots.set(group, snap);
    }
    return snap;
  }

  groupsDelays(groups: string[]): Map<string, GroupDelays> {
    const id = JSON.stringify(groups);
    let map = this.multi.get(id);
    if (!map) {
      map = new Map(groups.map((g) => [g, this.groupDelays(g)]));
      this.multi.set(id, map);
    }
    return map;
  }

  getHistory(member: ProxyMember, group: string): DelayHistory[] | undefined {
    const owner = member.record ?? member.group;
    return owner?.extra?.[this.getUrl(group)]?.history;
  }

  getDelayUpdate(member: ProxyMember, group: string): DelayUpdate | undefined {
    const history = this.getHistory(member, group);
    const last = history && history.length > 0 ? history[history.length - 1] : undefined;
    // Asked for every member a list draws: no key is made while nothing was ever tested.
    const key = this.cache.size > 0 ? keyOf(member, group) : "";
    const stored = key ? this.cache.get(key) : undefined;
    const entry = stored && stored.url === this.getUrl(group) ? stored : undefined;
    if (last) {
      const time = Date.parse(last.time);
      if ((!entry || time > entry.updatedAt) && entry?.delay !== DELAY_TESTING) {
        return { delay: historyDelay(last.delay), updatedAt: time };
      }
    }
    if (!entry) return undefined;
    if (Date.now() - entry.updatedAt > CACHE_LIFETIME) {
      this.cache.delete(key);
      return undefined;
    }
    return { delay: entry.delay, elapsed: entry.elapsed, updatedAt: entry.updatedAt };
  }

  getDelay(member: ProxyMember, group: string): number {
    return this.getDelayUpdate(member, group)?.delay ?? -1;
  }

  getDelayFix(member: ProxyMember, group: string): number {
    if (member.kind === "unresolved") return -1;
    const update = this.getDelayUpdate(member, group);
    if (update && (update.delay >= 0 || update.delay === DELAY_TESTING)) return update.delay;
    const owner = member.record ?? member.group;
    const urlHistory = this.getHistory(member, group);
    const history = urlHistory && urlHistory.length > 0 ? urlHistory : owner?.history;
    if (history && history.length > 0) return historyDelay(history[history.length - 1].delay);
    return -1;
  }

  setDelay(member: ProxyMember, group: string, delay: number, options: { elapsed?: number; url?: string } = {}): DelayUpdate {
    const url = options.url ?? this.getUrl(group);
    const entry: CacheEntry = { delay, elapsed: options.elapsed, updatedAt: Date.now(), url };
    const update = { delay, elapsed: options.elapsed, updatedAt: entry.updatedAt };
    // The user changed the group's test URL meanwhile: the result is for a URL nobody shows.
    if (url !== this.getUrl(group)) return update;
    const key = keyOf(member, group);
    this.cache.set(key, entry);
    const queue = this.queuedItems.get(key) ?? [];
    queue.push(update);
    this.queuedItems.set(key, queue);
    if (!this.itemFrame) {
      this.itemFrame = true;
      onNextFrame(() => this.flushItems());
    }
    return update;
  }

  private flushItems() {
    this.itemFrame = false;
    const queued = [...this.queuedItems];
    this.queuedItems.clear();
    for (const [key, updates] of queued) {
      const callback = this.listeners.get(key);
      if (callback) for (const u of updates) safely(() => callback(u));
    }
    if (queued.length > 0) for (const cb of [...this.itemsListeners]) safely(cb);
  }

  notifyGroup(group: string) {
    if ((this.batches.get(group) ?? 0) > 0) return;
    this.snapshots.delete(group);
    this.multi.clear();
    this.queuedGroups.add(group);
    if (!this.groupFrame) {
      this.groupFrame = true;
      onNextFrame(() => {
        this.groupFrame = false;
        const groups = [...this.queuedGroups];
        this.queuedGroups.clear();
        for (const g of groups) for (const cb of [...(this.groupListeners.get(g) ?? [])]) safely(cb);
      });
    }
  }

  private async measureDelay(member: ProxyMember, group: string, timeout: number): Promise<DelayUpdate> {
    const url = this.getUrl(group);
    const source = member.record?.source;
    this.setDelay(member, group, DELAY_TESTING, { url });
    const start = Date.now();
    const call = member.kind === "node" && source?.kind === "provider"
      ? mihomo.healthcheckNodeInProvider(source.providerName, source.proxyName, url, timeout)
      : mihomo.delayProxyByName(source?.proxyName ?? member.name, url, timeout);
    let timer: ReturnType<typeof setTimeout> | undefined;
    const timedOut = new Promise<{ delay: number }>((r) => (timer = setTimeout(() => r({ delay: 0 }), timeout)));
    try {
      const outcome = (await Promise.race([call, timedOut])) as { delay?: unknown };
      const elapsed = Date.now() - start;
      if (elapsed < MIN_VISIBLE) await sleep(MIN_VISIBLE - elapsed);
      const delay = typeof outcome?.delay === "number" ? outcome.delay : DELAY_ERROR;
      return this.setDelay(member, group, delay, { elapsed, url });
    } catch {
      await sleep(MIN_VISIBLE);
      return this.setDelay(member, group, DELAY_ERROR, { elapsed: Date.now() - start, url });
    } finally {
      clearTimeout(timer);
    }
  }

  async checkDelay(member: ProxyMember, group: string, timeout = DEFAULT_DELAY_TIMEOUT): Promise<DelayUpdate> {
    const update = await this.measureDelay(member, group, timeout);
    this.notifyGroup(group);
    return update;
  }

  async checkListDelay(members: ProxyMember[], group: string, timeout = DEFAULT_DELAY_TIMEOUT, parallel = 36): Promise<void> {
    this.batches.set(group, (this.batches.get(group) ?? 0) + 1);
    for (const m of members) this.setDelay(m, group, DELAY_TESTING);
    let next = 0;
    const worker = async () => {
      while (next < members.length) {
        const index = next++;
        const member = members[index];
        try {
          this.setDelay(member, group, DELAY_TESTING);
          if (index > 0) await sleep(Math.random() * STAGGER);
          await this.measureDelay(member, group, timeout);
        } catch {
          this.setDelay(member, group, DELAY_ERROR);
        }
      }
    };
    const count = Math.min(parallel, members.length, MAX_PARALLEL);
    try {
      await Promise.all(Array.from({ length: count }, worker));
    } finally {
      const left = (this.batches.get(group) ?? 1) - 1;
      if (left > 0) this.batches.set(group, left);
      else {
        this.batches.delete(group);
        this.notifyGroup(group);
      }
    }
  }
}

export const delayManager = new DelayManager();

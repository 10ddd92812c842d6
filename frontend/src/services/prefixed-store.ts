// Local-storage entries {value, expireAt} under a key prefix: "<prefix>:<name>". An entry past its
// expiry, or one that is not valid JSON, is removed when read and counts as absent.

export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
  key(index: number): string | null;
  readonly length: number;
}

export class PrefixedStore {
  constructor(
    private readonly prefix: string,
    private readonly storage: StorageLike = globalThis.localStorage,
    private readonly now: () => number = () => Date.now(),
  ) {}

  key(name: string): string {
    return `${this.prefix}:${name}`;
  }

  set(name: string, value: unknown, lifetimeSeconds?: number): void {
    const expireAt = lifetimeSeconds && lifetimeSeconds > 0 ? this.now() + lifetimeSeconds * 1000 : 0;
    try {
      this.storage.setItem(this.key(name), JSON.stringify({ value, expireAt }));
    } catch {
      /* a full or blocked storage loses the entry */
    }
  }

  get<T = unknown>(name: string): T | null {
    const k = this.key(name);
    const text = this.storage.getItem(k);
    if (text === null) return null;
    let entry: { value?: T; expireAt?: number };
    try {
      entry = JSON.parse(text);
    } catch {
      this.storage.removeItem(k);
      return null;
    }
    if (!entry || typeof entry !== "object") {
      this.storage.removeItem(k);
      return null;
    }
    if (entry.expireAt && entry.expireAt < this.now()) {
      this.storage.removeItem(k);
      return null;
    }
    return (entry.value ?? null) as T | null;
  }

  has(name: string): boolean {
    return this.get(name) !== null;
  }

  remove(name: string): void {
    this.storage.removeItem(this.key(name));
  }

  clear(): void {
    const mine: string[] = [];
    for (let i = 0; i < this.storage.length; i++) {
      const k = this.storage.key(i);
      if (k !== null && k.startsWith(`${this.prefix}:`)) mine.push(k);
    }
    mine.forEach((k) => this.storage.removeItem(k));
  }
}

export const accountStore = new PrefixedStore("tolvanevpn", typeof localStorage === "undefined" ? undefined : localStorage);

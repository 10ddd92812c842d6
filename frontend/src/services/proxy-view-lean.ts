// The proxy view as the window keeps it. The command's answer for a subscription of thousands of
// nodes is parsed into thousands of small records that each hold their own empty delay history, their
// own copy of texts the view repeats (a type name per record, each node's name and id again in every
// group that lists it and in its provider's list), a member reference per group that lists a node,
// and the core's own proxy id, which no page reads. The window keeps the view for as long as it runs,
// so it keeps a lean form of it instead: the id left out, one shared frozen empty history and delay
// table, one reference per listed node and each repeated text held once.
// Every value a page reads stays the same; the answer on the wire stays the command's.

type Json = Record<string, unknown>;

const NO_HISTORY: readonly unknown[] = Object.freeze([]);
const NO_EXTRA: Readonly<Json> = Object.freeze({});

const isObject = (v: unknown): v is Json => typeof v === "object" && v !== null && !Array.isArray(v);

// One string per distinct text, for the view being made lean: the parser makes a new string for
// every value it reads (property names excepted), so equal texts are separate strings until joined.
class Texts {
  #seen = new Map<string, string>();
  one<T>(s: T): T {
    if (typeof s !== "string") return s;
    const held = this.#seen.get(s);
    if (held !== undefined) return held as T;
    this.#seen.set(s, s);
    return s;
  }
}

const leanHistory = (h: unknown) => (Array.isArray(h) && h.length === 0 ? NO_HISTORY : h);

// The delay table by test URL: empty tables and empty histories shared.
function leanExtra(extra: unknown): unknown {
  if (!isObject(extra)) return extra;
  let empty = true;
  for (const url in extra) {
    empty = false;
    const entry = extra[url];
    if (isObject(entry) && "history" in entry) entry.history = leanHistory(entry.history);
  }
  return empty ? NO_EXTRA : extra;
}

function leanSource(source: unknown, texts: Texts): unknown {
  if (!isObject(source)) return source;
  for (const k in source) source[k] = texts.one(source[k]);
  return source;
}

// A record afresh, in one literal (a fixed layout for all of them), without `id`; fields the core
// sends only for some records are added when there.
function leanRecord(r: Json, key: string, texts: Texts): Json {
  const out: Json = {
    recordId: r.recordId === key ? key : texts.one(r.recordId),
    name: texts.one(r.name),
    type: texts.one(r.type),
    alive: r.alive,
    history: leanHistory(r.history),
    extra: leanExtra(r.extra),
    udp: r.udp,
    xudp: r.xudp,
    tfo: r.tfo,
    mptcp: r.mptcp,
    smux: r.smux,
    source: leanSource(r.source, texts),
  };
  for (const k in r) if (!(k in out) && k !== "id") out[k] = texts.one(r[k]);
  return out;
}

// A node listed by several groups is one member reference, shared by all of them: no reader tells
// references apart by anything but their fields, and none changes one. A node's references are
// known by record id, anything else's by name; only references of the view's own forms ({kind,
// name, recordId} and {kind, name, reason}) are shared. Most are seen before, so the check of one
// against the reference held comes first, and only a new one has its texts joined.
const REF_FIELDS = new Set(["kind", "name", "recordId", "reason"]);

class Refs {
  #held = new Map<unknown, Json>();
  one(m: Json, texts: Texts): Json {
    const key = m.kind === "node" ? m.recordId : m.name;
    const held = this.#held.get(key);
    if (held && held.kind === m.kind && held.name === m.name && held.recordId === m.recordId && held.reason === m.reason && sameFields(held, m)) return held;
    for (const k in m) m[k] = texts.one(m[k]);
    if (held || !onlyRefFields(m)) return m;
    this.#held.set(texts.one(key), m);
    return m;
  }
}

function onlyRefFields(m: Json): boolean {
  for (const k in m) if (!REF_FIELDS.has(k)) return false;
  return true;
}

// The same number of fields: with the four compared, no other field.
function sameFields(a: Json, b: Json): boolean {
  let n = 0;
  for (const _ in b) n++;
  for (const _ in a) n--;
  return n === 0;
}

function leanGroup(g: unknown, texts: Texts, refs: Refs): void {
  if (!isObject(g)) return;
  for (const k in g) {
    if (k === "history") g.history = leanHistory(g.history);
    else if (k === "extra") g.extra = leanExtra(g.extra);
    else g[k] = texts.one(g[k]);
  }
  const members = g.members;
  if (!Array.isArray(members)) return;
  for (let i = 0; i < members.length; i++) {
    const m = members[i];
    if (isObject(m)) members[i] = refs.one(m, texts);
  }
}

// Views already made lean: a repeated answer comes back as the very view the last one became.
const made = new WeakSet<object>();

/** Makes the parsed view lean in place (its records anew) and answers it. */
export function leanProxyView<T>(view: T): T {
  if (isObject(view) && !made.has(view)) {
    leanView(view);
    made.add(view);
  }
  return view;
}

function leanView(view: Json): void {
  const texts = new Texts();
  const records = view.records;
  if (isObject(records)) {
    // Record ids first, as the keys of `records`: members and providers then share those strings.
    const keys = Object.keys(records);
    for (const key of keys) texts.one(key);
    for (const key of keys) {
      const r = records[key];
      if (isObject(r)) records[key] = leanRecord(r, key, texts);
    }
  }
  const refs = new Refs();
  if (isObject(view.global)) leanGroup(view.global, texts, refs);
  if (Array.isArray(view.groups)) for (const g of view.groups) leanGroup(g, texts, refs);
  if (Array.isArray(view.standalone)) view.standalone = view.standalone.map((id) => texts.one(id));
  if (Array.isArray(view.providers)) {
    for (const p of view.providers) {
      if (isObject(p) && Array.isArray(p.proxyRecordIds)) p.proxyRecordIds = p.proxyRecordIds.map((id) => texts.one(id));
    }
  }
  if (typeof view.direct === "string") view.direct = texts.one(view.direct);
}

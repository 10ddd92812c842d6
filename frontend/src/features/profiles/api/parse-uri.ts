// Proxy share links to proxy records of the core's configuration format. `parseUri` takes one link
// and answers one record (a mapping with the core's proxy keys; undefined values are dropped when
// the record is written) or throws an Error whose message says why. Pure: it calls nothing.

export type ProxyRecord = Record<string, unknown>;

type Query = Map<string, string | undefined>;

// --- shared readers ---

const fail = (message: string): never => {
  throw new Error(message);
};

/** Percent-decoding that keeps the text as it is when it fails. */
export function decoded(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

/** A control character other than tab, line feed and carriage return, or DEL. */
const hasControl = (text: string) =>
  [...text].some((c) => {
    const code = c.charCodeAt(0);
    return (code < 0x20 && code !== 0x09 && code !== 0x0a && code !== 0x0d) || code === 0x7f;
  });

/** Base64 of either alphabet, padding optional, white space ignored; the input itself when it is not. */
export function lenientBase64(text: string): string {
  const compact = text.replace(/\s+/g, "").replace(/-/g, "+").replace(/_/g, "/");
  const padded = compact + "=".repeat((4 - (compact.length % 4)) % 4);
  try {
    const binary = atob(padded);
    const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
    const out = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
    return hasControl(out) ? text : out;
  } catch {
    return text;
  }
}

/** A port: digits only, 1 to 65535; anything else is none. */
export function readPort(text: string | undefined): number | undefined {
  const t = (text ?? "").trim();
  if (!/^\d+$/.test(t)) return undefined;
  const n = Number.parseInt(t, 10);
  return n >= 1 && n <= 65535 ? n : undefined;
}

function readQuery(text: string | undefined, normalise: boolean): Query {
  const query: Query = new Map();
  for (const part of (text ?? "").split("&")) {
    if (!part) continue;
    const eq = part.indexOf("=");
    let name = (eq < 0 ? part : part.slice(0, eq)).trim();
    if (!name) continue;
    if (normalise) name = name.replace(/_/g, "-");
    query.set(name, eq < 0 ? undefined : decoded(part.slice(eq + 1)));
  }
  return query;
}

const TRUE_TEXT = /^(true|1)$/i;
/** A flag: no value or a blank one is true; otherwise "true" or "1" in any case. */
const flag = (value: string | undefined) => value === undefined || value.trim() === "" || TRUE_TEXT.test(value);
const boolean = (value: unknown): boolean | undefined => (value === undefined ? undefined : TRUE_TEXT.test(String(value)));
const integer = (value: string | undefined): number | undefined => {
  const n = Number.parseInt(value ?? "", 10);
  return Number.isNaN(n) ? undefined : n;
};
const nonEmpty = (value: string | undefined) => (value !== undefined && value.trim() !== "" ? value : undefined);
const list = (value: string) => value.split(",");
const unbracket = (host: string) => (host.startsWith("[") && host.endsWith("]") ? host.slice(1, -1) : host);

export const KNOWN_CIPHERS = new Set([
  "none", "auto", "dummy", "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "lea-128-gcm", "lea-192-gcm", "lea-256-gcm",
  "aes-128-gcm-siv", "aes-256-gcm-siv", "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "aes-128-cfb", "aes-192-cfb",
  "aes-256-cfb", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "chacha20", "chacha20-ietf", "chacha20-ietf-poly1305",
  "2022-blake3-chacha20-poly1305", "rabbit128-poly1305", "xchacha20-ietf-poly1305", "xchacha20", "aegis-128l", "aegis-256",
  "aez-384", "deoxys-ii-256-128", "rc4-md5",
]);

export function cipherOf(value: unknown, absent = "none"): string {
  if (value === undefined || value === null) return absent;
  if (typeof value !== "string") return "auto";
  if (value === "chacha20-poly1305") return "chacha20-ietf-poly1305";
  return KNOWN_CIPHERS.has(value) ? value : "auto";
}

const IP_VERSIONS = new Set(["dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"]);
const ipVersion = (value: string | undefined) => (value !== undefined && IP_VERSIONS.has(value) ? value : "dual");

interface Authority {
  user?: string;
  host: string;
  port?: string;
  query?: string;
  fragment?: string;
}

const AUTHORITY = /^(?:([^@]*)@)?(\[[^\]]*\]|[^:/?#]*)(?::([^/?#]*))?\/?(?:\?([^#]*))?(?:#(.*))?$/s;

function readAuthority(rest: string): Authority | null {
  const m = AUTHORITY.exec(rest);
  if (!m) return null;
  const user = m[1] !== undefined && m[1].trim() !== "" ? m[1] : undefined;
  return { user, host: unbracket(m[2]), port: m[3], query: m[4], fragment: m[5] };
}

const nameOf = (fragment: string | undefined, label: string, server: string, port: number | string | undefined) =>
  decoded(fragment ?? "").trim() || `${label} ${server}:${port}`;

/** The link without its scheme, after checking that it starts with one of the parser's schemes. */
function restOf(line: string, schemes: string[], invalid: string): string {
  for (const scheme of schemes) if (line.startsWith(`${scheme}://`)) return line.slice(scheme.length + 3);
  return fail(invalid);
}

/** Drops undefined values, so a record holds only the keys it sets. */
function record(entries: ProxyRecord): ProxyRecord {
  return Object.fromEntries(Object.entries(entries).filter(([, v]) => v !== undefined));
}

const nonEmptyObject = (o: ProxyRecord) => {
  const r = record(o);
  return Object.keys(r).length > 0 ? r : undefined;
};

function warn(prefix: string, error: unknown) {
  console.warn(prefix, error);
}

// --- VLESS ---

function parseVless(line: string): ProxyRecord {
  const rest = restOf(line, ["vless"], "Invalid vless uri");
  let base64Form = false;
  let a = readAuthority(rest);
  let user = a?.user;
  if (!a || user === undefined) {
    const q = rest.indexOf("?");
    if (q < 0) fail("Invalid vless uri");
    a = readAuthority(lenientBase64(rest.slice(0, q)) + rest.slice(q));
    if (!a || a.user === undefined) return fail("Invalid vless uri");
    base64Form = true;
    user = a.user.slice(a.user.indexOf(":") + 1);
  }
  if (a.port === undefined) fail("Invalid vless uri: missing port");
  const port = readPort(a.port) ?? fail("Invalid vless uri: invalid port");
  const q = readQuery(a.query, true);
  const server = a.host;
  const name =
    decoded(a.fragment ?? "").trim() || q.get("remarks")?.trim() || q.get("remark")?.trim() || `VLESS ${server}:${port}`;

  let security = q.get("security");
  let tls: boolean | undefined = security !== undefined && security !== "none" ? true : undefined;
  if (base64Form && q.has("tls") && boolean(q.get("tls") ?? "")) {
    tls = true;
    security ??= "reality";
  }
  const flowText = q.get("flow");
  const flow = flowText && flowText.trim() && flowText.toLowerCase() !== "none" && /^[A-Za-z0-9][A-Za-z0-9-]*$/.test(flowText) ? flowText : undefined;
  const encryption = q.get("encryption");
  const proxy: ProxyRecord = {
    name,
    type: "vless",
    server,
    port,
    uuid: decoded(user!),
    encryption: encryption === "none" ? "" : encryption,
    tls,
    servername: q.get("sni") ?? q.get("peer"),
    flow,
    "client-fingerprint": q.get("fp"),
    alpn: q.get("alpn") === undefined ? undefined : list(q.get("alpn")!),
    "skip-cert-verify": q.has("allowInsecure") ? flag(q.get("allowInsecure")) : undefined,
  };
  if (security === "reality") proxy["reality-opts"] = nonEmptyObject({ "public-key": q.get("pbk"), "short-id": q.get("sid") });

  let network: string;
  let upgrade = false;
  if (q.get("headerType") === "http") network = "http";
  else {
    let type = q.get("type");
    if (type === "websocket" || (base64Form && type === "sw")) type = "ws";
    else if (type === "httpupgrade") {
      type = "ws";
      upgrade = true;
    }
    network = type && ["tcp", "ws", "http", "grpc", "h2", "xhttp"].includes(type) ? type : "tcp";
  }
  proxy.network = network;

  if (network !== "tcp" && network !== "none") {
    const host = q.get("host") ?? q.get("obfsParam");
    const path = q.get("path");
    const set = (v: string | undefined) => nonEmpty(v);
    if (network === "grpc") {
      if (set(path)) proxy["grpc-opts"] = { "grpc-service-name": path };
    } else if (network === "h2") {
      proxy["h2-opts"] = nonEmptyObject({ host: set(host), path: set(path) });
    } else if (network === "http") {
      proxy["http-opts"] = nonEmptyObject({ path: set(path) && [path], headers: set(host) && { Host: [host] } });
    } else if (network === "ws") {
      const opts: ProxyRecord = {};
      if (host) {
        if (q.has("obfsParam")) {
          try {
            opts.headers = JSON.parse(host);
          } catch (e) {
            warn("[URI_VLESS] host JSON.parse failed:", e);
            opts.headers = { Host: host };
          }
        } else opts.headers = { Host: host };
      }
      if (path !== undefined) opts.path = path;
      if (upgrade) Object.assign(opts, { "v2ray-http-upgrade": true, "v2ray-http-upgrade-fast-open": true });
      proxy["ws-opts"] = nonEmptyObject(opts);
    } else if (network === "xhttp") {
      proxy["xhttp-opts"] = nonEmptyObject({ host: set(host), path: set(path), mode: set(q.get("mode")) });
    }
  }

  if (proxy.tls && !proxy.servername) {
    const ws = proxy["ws-opts"] as { headers?: { Host?: string } } | undefined;
    const http = proxy["http-opts"] as { headers?: { Host?: string[] } } | undefined;
    const h2 = proxy["h2-opts"] as { host?: string } | undefined;
    if (network === "ws") proxy.servername = ws?.headers?.Host;
    else if (network === "http") proxy.servername = http?.headers?.Host?.[0];
    else if (network === "h2") proxy.servername = h2?.host;
  }
  return record(proxy);
}

// --- VMess ---

const firstText = (v: unknown): string | undefined => {
  const x = Array.isArray(v) ? v[0] : v;
  return x === undefined || x === null ? undefined : String(x);
};

function vmessQueryForm(rest: string): Record<string, unknown> {
  const m = /^([^/?]+)\/?\?(.*)$/s.exec(rest);
  if (!m) return {};
  const params: Record<string, unknown> = {};
  for (const part of m[2].split("&")) {
    if (!part) continue;
    const eq = part.indexOf("=");
    if (eq < 0) {
      params[part] = true;
      continue;
    }
    const value = decoded(part.slice(eq + 1));
    params[part.slice(0, eq)] = value.includes(",") ? value.split(",") : value;
  }
  const base = /^(.*?):(.*)@(.*):(\d+)$/s.exec(lenientBase64(m[1]));
  if (base) Object.assign(params, { scy: base[1], id: base[2], add: base[3], port: base[4] });
  return params;
}

function vmessCommaForm(text: string): ProxyRecord {
  const parts = text.split(",").map((p) => p.trim());
  const params = new Map<string, string>();
  for (const p of parts) {
    const eq = p.indexOf("=");
    if (eq >= 0) params.set(p.slice(0, eq).trim(), p.slice(eq + 1).trim());
  }
  const server = unbracket(parts[1] ?? "");
  const port = readPort(parts[2]) ?? fail("Invalid vmess uri: invalid port");
  const quoted = (v: string | undefined) => /"([^"]*)"/.exec(v ?? "")?.[1];
  const obfs = params.get("obfs");
  const proxy: ProxyRecord = {
    name: (parts[0] ?? "").split("=")[0].trim(),
    type: "vmess",
    server,
    port,
    cipher: cipherOf(nonEmpty(parts[3]), "auto"),
    uuid: quoted(parts[4]) ?? "",
    tls: obfs === "wss",
    udp: boolean(params.get("udp-relay")),
    tfo: boolean(params.get("fast-open")),
    "skip-cert-verify": params.has("tls-verification") ? !boolean(params.get("tls-verification")) : undefined,
  };
  if (obfs === "ws" || obfs === "wss") {
    proxy.network = "ws";
    const path = quoted(params.get("obfs-path"));
    proxy["ws-opts"] = {
      path: path && path.trim() ? path : "/",
      headers: { Host: /Host:\s*([A-Za-z0-9.-]+)/.exec(params.get("obfs-header") ?? "")?.[1] ?? "" },
    };
  } else if (obfs !== undefined) fail(`Unsupported obfs: ${obfs}`);
  return record(proxy);
}

function parseVmess(line: string): ProxyRecord {
  const rest = restOf(line, ["vmess"], "Invalid vmess uri");
  const content = lenientBase64(rest);
  if (/=\s*vmess/.test(content)) return vmessCommaForm(content);
  let params: Record<string, unknown>;
  try {
    params = JSON.parse(content);
    if (!params || typeof params !== "object") params = {};
  } catch (e) {
    warn("[URI_VMESS] JSON.parse(content) failed, falling back to Shadowrocket parsing:", e);
    params = vmessQueryForm(rest);
  }
  const add = params.add;
  const server = typeof add === "string" ? unbracket(add) : add;
  const port = readPort(params.port === undefined ? undefined : String(params.port)) ?? fail("Invalid vmess uri: invalid port");
  const trimmed = (k: string) => (typeof params[k] === "string" ? (params[k] as string).trim() : undefined) || undefined;
  const tlsValue = params.tls;
  const tls = ["tls", true, 1, "1", "true"].includes(tlsValue as never);
  const proxy: ProxyRecord = {
    name: trimmed("ps") ?? trimmed("remarks") ?? trimmed("remark") ?? `VMess ${server}:${port}`,
    type: "vmess",
    server,
    port,
    cipher: cipherOf(params.scy, "auto"),
    uuid: params.id,
    tls,
    "skip-cert-verify": params.verify_cert === undefined ? undefined : !boolean(params.verify_cert),
    alterId: Number.parseInt(String(params.aid ?? params.alterId ?? 0), 10) || 0,
  };
  if (tls && params.sni) proxy.servername = params.sni;

  const net = params.net;
  const obfs = params.obfs;
  let network: string | undefined;
  let upgrade = false;
  if (net === "ws" || obfs === "websocket") network = "ws";
  else if ([net, obfs, params.type].includes("http")) network = "http";
  else if (net === "grpc") network = "grpc";
  else if (net === "httpupgrade") {
    network = "ws";
    upgrade = true;
  } else if (net === "h2") network = "h2";

  if (network) {
    proxy.network = network;
    let hostValue: unknown = params.host ?? params.obfsParam;
    if (typeof hostValue === "string") {
      try {
        const parsed = JSON.parse(hostValue);
        if (parsed && typeof parsed === "object" && "Host" in parsed) hostValue = parsed.Host;
      } catch (e) {
        warn("[URI_VMESS] transportHost JSON.parse failed:", e);
      }
    }
    const host = nonEmpty(firstText(hostValue));
    const path = nonEmpty(firstText(params.path));
    if (network === "grpc") {
      if (!host && !path) delete proxy.network;
      else if (path) proxy["grpc-opts"] = { "grpc-service-name": path };
    } else if (network === "h2") {
      if (!host && !path) delete proxy.network;
      else proxy["h2-opts"] = record({ host, path });
    } else if (network === "http") {
      const texts = (v: unknown) => (Array.isArray(v) ? v.map((x) => String(x).trim()).filter(Boolean) : nonEmpty(firstText(v)) ? [String(v)] : []);
      const paths = texts(params.path);
      const hosts = Array.isArray(hostValue) ? texts(hostValue) : host ? [host] : [];
      proxy["http-opts"] = record({ path: paths.length ? paths : ["/"], headers: hosts.length ? { Host: hosts } : undefined });
    } else if (network === "ws") {
      if (!host && !path && !upgrade) delete proxy.network;
      else
        proxy["ws-opts"] = record({
          path,
          headers: host ? { Host: host } : undefined,
          ...(upgrade ? { "v2ray-http-upgrade": true, "v2ray-http-upgrade-fast-open": true } : {}),
        });
    }
    if (tls && !proxy.servername && host) proxy.servername = host;
  }
  return record(proxy);
}

// --- Shadowsocks and ShadowsocksR ---

function parseSs(line: string): ProxyRecord {
  const rest = restOf(line, ["ss"], "Invalid ss uri");
  const hash = rest.indexOf("#");
  const fragment = hash < 0 ? undefined : rest.slice(hash + 1);
  let front = hash < 0 ? rest : rest.slice(0, hash);
  const qm = front.indexOf("?");
  const q = readQuery(qm < 0 ? undefined : front.slice(qm + 1), false);
  if (qm >= 0) front = front.slice(0, qm);
  if (!front.includes("@")) front = lenientBase64(front);
  const at = front.lastIndexOf("@");
  if (at < 0) fail("Invalid ss uri: missing '@'");
  const user = lenientBase64(front.slice(0, at));
  const address = front.slice(at + 1).split("/")[0];
  const colon = address.lastIndexOf(":");
  if (colon < 0) fail("Invalid ss uri: missing port");
  const server = unbracket(address.slice(0, colon));
  const port = readPort(address.slice(colon + 1)) ?? fail("Invalid ss uri: invalid port");
  const uc = user.indexOf(":");
  const proxy: ProxyRecord = {
    name: nameOf(fragment, "SS", server, port),
    type: "ss",
    server,
    port,
    cipher: cipherOf(uc < 0 ? user : user.slice(0, uc)),
    password: uc < 0 ? undefined : user.slice(uc + 1),
  };
  const plugin = q.get("plugin");
  if (plugin !== undefined) {
    const [kind, ...rawOptions] = plugin.split(";");
    const options = new Map<string, string | true>();
    for (const o of rawOptions) {
      const eq = o.indexOf("=");
      const value = eq < 0 ? "" : o.slice(eq + 1);
      options.set(eq < 0 ? o : o.slice(0, eq), value === "" ? true : value);
    }
    const text = (k: string) => {
      const v = options.get(k);
      return typeof v === "string" && v.trim() ? v : undefined;
    };
    if (kind === "obfs-local" || kind === "simple-obfs") {
      proxy.plugin = "obfs";
      proxy["plugin-opts"] = record({ mode: options.get("obfs"), host: text("obfs-host") });
    } else if (kind === "v2ray-plugin") {
      proxy.plugin = "v2ray-plugin";
      proxy["plugin-opts"] = record({ mode: "websocket", host: text("obfs-host") ?? text("host"), path: text("path"), tls: options.get("tls") });
    } else fail(`Unsupported plugin option: ${kind}`);
  } else if (q.has("v2ray-plugin")) {
    proxy.plugin = "v2ray-plugin";
    try {
      proxy["plugin-opts"] = JSON.parse(lenientBase64(q.get("v2ray-plugin") ?? ""));
    } catch (e) {
      warn("[URI_SS] v2ray-plugin JSON.parse failed:", e);
      proxy["plugin-opts"] = {};
    }
  }
  if (q.has("uot") && flag(q.get("uot"))) proxy["udp-over-tcp"] = true;
  if (q.has("tfo") && flag(q.get("tfo"))) proxy.tfo = true;
  return record(proxy);
}

function parseSsr(line: string): ProxyRecord {
  const text = lenientBase64(restOf(line, ["ssr"], "Invalid ssr uri"));
  let split = text.indexOf(":origin");
  if (split < 0) split = text.indexOf(":auth_");
  if (split < 0) fail("Invalid ssr uri");
  const address = text.slice(0, split);
  const colon = address.lastIndexOf(":");
  if (colon < 0) fail("Invalid ssr uri: missing port");
  const server = unbracket(address.slice(0, colon));
  const port = readPort(address.slice(colon + 1)) ?? fail("Invalid ssr uri: invalid port");
  const tail = text.slice(split + 1);
  const qs = tail.indexOf("/?");
  const [protocol, method, obfs, password] = (qs < 0 ? tail : tail.slice(0, qs)).split(":");
  const params = new Map<string, string>();
  for (const [k, v] of readQuery(qs < 0 ? undefined : tail.slice(qs + 2), false)) {
    const t = (v ?? "").trim();
    if (t) params.set(k, t);
  }
  const compact = (k: string) => {
    const v = params.get(k);
    const out = v === undefined ? "" : lenientBase64(v).replace(/\s+/g, "");
    return out || undefined;
  };
  return record({
    name: (params.has("remarks") ? lenientBase64(params.get("remarks")!).trim() : "") || server,
    type: "ssr",
    server,
    port,
    protocol,
    cipher: cipherOf(method),
    obfs,
    password: lenientBase64(password ?? ""),
    "protocol-param": compact("protoparam"),
    "obfs-param": compact("obfsparam"),
  });
}

// --- the parsers that read the authority form ---

interface Parts {
  a: Authority;
  q: Query;
  server: string;
  port: number;
  base: (label: string, type: string) => ProxyRecord;
}

function authorityParts(line: string, schemes: string[], invalid: string): Parts {
  const a = readAuthority(restOf(line, schemes, invalid)) ?? fail(invalid);
  const server = a.host;
  const port = readPort(a.port) ?? 443;
  const q = readQuery(a.query, true);
  return { a, q, server, port, base: (label, type) => ({ name: nameOf(a.fragment, label, server, port), type, server, port }) };
}

const present = (q: Query, k: string) => q.has(k);

function parseTrojan(line: string): ProxyRecord {
  const { a, q, base } = authorityParts(line, ["trojan"], "Invalid trojan uri");
  if (a.user === undefined) fail("Invalid trojan uri");
  const type = q.get("type");
  const network = type && ["ws", "grpc", "h2", "tcp"].includes(type) ? type : undefined;
  const encryption = q.get("encryption")?.split(";");
  const proxy: ProxyRecord = {
    ...base("Trojan", "trojan"),
    password: decoded(a.user!),
    network,
    alpn: q.get("alpn") === undefined ? undefined : list(q.get("alpn")!),
    sni: q.get("sni"),
    "skip-cert-verify": present(q, "skip-cert-verify") ? flag(q.get("skip-cert-verify")) : undefined,
    fingerprint: q.get("fingerprint") ?? q.get("fp"),
    "ss-opts": encryption?.length === 3 ? { enabled: true, method: encryption[1], password: encryption[2] } : undefined,
    "client-fingerprint": q.get("client-fingerprint"),
  };
  if (network === "ws") proxy["ws-opts"] = nonEmptyObject({ headers: nonEmpty(q.get("host")) && { Host: q.get("host") }, path: nonEmpty(q.get("path")) });
  if (network === "grpc" && nonEmpty(q.get("path"))) proxy["grpc-opts"] = { "grpc-service-name": q.get("path") };
  return record(proxy);
}

function parseAnytls(line: string): ProxyRecord {
  const rest = restOf(line, ["anytls"], "Invalid anytls uri");
  if (!rest) fail("Invalid anytls uri");
  const { a, q, base } = authorityParts(line, ["anytls"], "Invalid anytls uri");
  if (!a.host) fail("Invalid anytls uri");
  const user = a.user === undefined ? undefined : decoded(a.user);
  const colon = user?.indexOf(":") ?? -1;
  const alpn = q.get("alpn")?.split(",").map((s) => s.trim()).filter(Boolean);
  return record({
    ...base("AnyTLS", "anytls"),
    password: user === undefined ? undefined : colon < 0 ? user : user.slice(colon + 1),
    udp: present(q, "udp") ? flag(q.get("udp")) : true,
    sni: q.get("sni"),
    alpn: alpn && alpn.length ? alpn : undefined,
    fingerprint: q.get("fingerprint") ?? q.get("hpkp"),
    "client-fingerprint": q.get("client-fingerprint") ?? q.get("fp"),
    "skip-cert-verify": present(q, "skip-cert-verify") ? flag(q.get("skip-cert-verify")) : present(q, "insecure") ? flag(q.get("insecure")) : undefined,
    "idle-session-check-interval": integer(q.get("idle-session-check-interval")),
    "idle-session-timeout": integer(q.get("idle-session-timeout")),
    "min-idle-session": integer(q.get("min-idle-session")),
  });
}

function parseHysteria2(line: string): ProxyRecord {
  const { a, q, base } = authorityParts(line, ["hysteria2", "hy2"], "Invalid hysteria2 uri");
  if (a.user === undefined) fail("Invalid hysteria2 uri");
  const obfs = q.get("obfs");
  return record({
    ...base("Hysteria2", "hysteria2"),
    password: decoded(a.user!),
    sni: q.get("sni") ?? q.get("peer"),
    obfs: obfs && obfs !== "none" ? obfs : undefined,
    ports: q.get("mport"),
    "obfs-password": q.get("obfs-password"),
    "skip-cert-verify": present(q, "insecure") ? flag(q.get("insecure")) : undefined,
    tfo: present(q, "fastopen") ? flag(q.get("fastopen")) : undefined,
    fingerprint: q.get("pinSHA256"),
  });
}

function parseHysteria(line: string): ProxyRecord {
  const { q, base } = authorityParts(line, ["hysteria", "hy"], "Invalid hysteria uri");
  const proxy: ProxyRecord = base("Hysteria", "hysteria");
  const text = (key: string, value: string | undefined) => {
    if (value) proxy[key] = value;
  };
  for (const [key, value] of q) {
    switch (key) {
      case "alpn": proxy.alpn = list(value ?? ""); break;
      case "insecure": proxy["skip-cert-verify"] = flag(value); break;
      case "auth": text("auth-str", value); break;
      case "mport": text("ports", value); break;
      case "obfsParam": text("obfs", value); break;
      case "upmbps": text("up", value); break;
      case "downmbps": text("down", value); break;
      case "obfs": proxy.obfs = value ?? ""; break;
      case "fast-open": proxy["fast-open"] = flag(value); break;
      case "peer": if (proxy.sni === undefined) text("sni", value); break;
      case "recv-window-conn": case "recv-window": proxy[key] = integer(value); break;
      case "ca": case "ca-str": case "fingerprint": case "protocol": case "sni": text(key, value); break;
      case "disable-mtu-discovery": proxy[key] = flag(value); break;
    }
  }
  proxy.protocol ??= "udp";
  return record(proxy);
}

function parseTuic(line: string): ProxyRecord {
  const { a, q, base } = authorityParts(line, ["tuic"], "Invalid tuic uri");
  if (a.user === undefined) fail("Invalid tuic uri");
  const colon = a.user!.indexOf(":");
  if (colon < 0) fail("Invalid tuic uri");
  const proxy: ProxyRecord = { ...base("TUIC", "tuic"), uuid: a.user!.slice(0, colon), password: decoded(a.user!.slice(colon + 1)) };
  for (const [key, value] of q) {
    switch (key) {
      case "token": case "ip": case "udp-relay-mode": case "congestion-controller": case "sni": proxy[key] = value; break;
      case "heartbeat-interval": case "request-timeout": case "max-udp-relay-packet-size": case "max-open-streams": proxy[key] = integer(value); break;
      case "alpn": if (value) proxy.alpn = list(value); break;
      case "disable-sni": case "reduce-rtt": case "fast-open": proxy[key] = flag(value); break;
      case "skip-cert-verify": case "allow-insecure": proxy["skip-cert-verify"] = flag(value); break;
    }
  }
  return record(proxy);
}

const IPV4 = /^(\d{1,3})(\.\d{1,3}){3}$/;

function parseWireguard(line: string): ProxyRecord {
  const { a, q, base } = authorityParts(line, ["wireguard", "wg"], "Invalid wireguard uri");
  const proxy: ProxyRecord = { ...base("WireGuard", "wireguard"), "private-key": a.user === undefined ? undefined : decoded(a.user), udp: true };
  for (const [key, value] of q) {
    if (value === undefined || value === "") {
      if (key === "udp" || key === "remote-dns-resolve") proxy[key] = flag(value);
      continue;
    }
    switch (key) {
      case "address": case "ip":
        for (const part of value.split(",")) {
          const address = unbracket(part.trim().replace(/\/\d+$/, ""));
          if (IPV4.test(address)) proxy.ip = address;
          else if (address.includes(":")) proxy.ipv6 = address;
        }
        break;
      case "publickey": case "public-key": proxy["public-key"] = value; break;
      case "allowed-ips": proxy["allowed-ips"] = list(value); break;
      case "pre-shared-key": case "dialer-proxy": proxy[key] = value; break;
      case "reserved": {
        const numbers = value.split(",").map((n) => Number.parseInt(n, 10));
        if (numbers.length === 3 && numbers.every((n) => !Number.isNaN(n))) proxy.reserved = numbers;
        break;
      }
      case "udp": case "remote-dns-resolve": proxy[key] = flag(value); break;
      case "mtu": proxy.mtu = integer(value); break;
      case "dns": proxy.dns = list(value).filter((d) => d.trim()); break;
    }
  }
  return record(proxy);
}

function parseHttpLike(line: string, socks: boolean): ProxyRecord {
  const { a, q, base } = socks
    ? authorityParts(line, ["socks5", "socks"], "Invalid socks uri")
    : authorityParts(line, ["http", "https"], "Invalid http uri");
  const user = a.user === undefined ? undefined : decoded(a.user);
  const colon = user?.indexOf(":") ?? -1;
  const proxy: ProxyRecord = {
    ...(socks ? base("SOCKS5", "socks5") : base("HTTP", "http")),
    username: user === undefined ? undefined : colon < 0 ? user : user.slice(0, colon),
    password: user === undefined || colon < 0 ? undefined : user.slice(colon + 1),
    tls: present(q, "tls") ? flag(q.get("tls")) : undefined,
    fingerprint: q.get("fingerprint"),
    "skip-cert-verify": present(q, "skip-cert-verify") ? flag(q.get("skip-cert-verify")) : undefined,
    "ip-version": present(q, "ip-version") ? ipVersion(q.get("ip-version")) : undefined,
  };
  if (socks && present(q, "udp")) proxy.udp = flag(q.get("udp"));
  return record(proxy);
}

// --- scheme detection ---

const PARSERS: Record<string, (line: string) => ProxyRecord> = {
  ss: parseSs,
  ssr: parseSsr,
  vmess: parseVmess,
  vless: parseVless,
  trojan: parseTrojan,
  anytls: parseAnytls,
  hysteria2: parseHysteria2,
  hy2: parseHysteria2,
  hysteria: parseHysteria,
  hy: parseHysteria,
  tuic: parseTuic,
  wireguard: parseWireguard,
  wg: parseWireguard,
  http: (l) => parseHttpLike(l, false),
  https: (l) => parseHttpLike(l, false),
  socks5: (l) => parseHttpLike(l, true),
  socks: (l) => parseHttpLike(l, true),
};

export function parseUri(link: string): ProxyRecord {
  let line = link.trim();
  let scheme: string;
  const m = /^([A-Za-z][A-Za-z0-9+.-]*):\/\//.exec(line);
  if (m) {
    scheme = m[1].toLowerCase();
    line = scheme + line.slice(m[1].length);
  } else {
    const at = line.indexOf("://");
    scheme = (at < 0 ? line : line.slice(0, at)).toLowerCase();
  }
  const parser = Object.prototype.hasOwnProperty.call(PARSERS, scheme) ? PARSERS[scheme] : undefined;
  if (!parser) return fail(`Unknown uri type: ${scheme}`);
  return parser(line);
}

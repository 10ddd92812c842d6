// The DNS override document ({"dns", "hosts"}) and the form that edits it: the built-in default,
// filling the form from a document, the document the form gives back, the text conversions of
// its list, policy and hosts fields, and the reduction of the core's check output to its errors.
// Keys the form does not know are kept beside it (`extra`), so a key the user wrote is saved and
// shown again instead of vanishing on the next save; only deleting it from the text removes it.

export type DnsDocument = Record<string, unknown>;
type Mapping = Record<string, unknown>;

const DEFAULT_DNS: Mapping = {
  enable: true,
  listen: ":53",
  "enhanced-mode": "fake-ip",
  "fake-ip-range": "198.18.0.1/16",
  "fake-ip-range6": "fdfe:dcba:9876::1/64",
  "fake-ip-filter-mode": "blacklist",
  "prefer-h3": false,
  "respect-rules": false,
  "use-hosts": false,
  "use-system-hosts": false,
  ipv6: true,
  "fake-ip-filter": [
    "*.lan", "*.local", "*.arpa", "time.*.com", "ntp.*.com", "time.*.com",
    "+.msftconnecttest.com", "+.msftncsi.com", "localhost.ptlogin2.qq.com", "localhost.sec.qq.com",
  ],
  "default-nameserver": ["system", "223.6.6.6", "8.8.8.8", "2400:3200::1", "2001:4860:4860::8888"],
  nameserver: ["8.8.8.8", "https://doh.pub/dns-query", "https://dns.alidns.com/dns-query"],
  "nameserver-policy": {},
  "direct-nameserver-follow-policy": false,
  "fallback-filter": {
    geoip: true,
    "geoip-code": "CN",
    ipcidr: ["240.0.0.0/4", "0.0.0.0/32"],
    domain: ["+.google.com", "+.facebook.com", "+.youtube.com"],
  },
  fallback: [],
  "proxy-server-nameserver": [],
  "direct-nameserver": [],
};

/** A fresh copy of the built-in default document. */
export const defaultDnsDocument = (): DnsDocument => structuredClone({ dns: DEFAULT_DNS, hosts: {} });

export interface DnsForm {
  enable: boolean;
  listen: string;
  enhancedMode: string;
  fakeIpRange: string;
  fakeIpRange6: string;
  fakeIpFilterMode: string;
  preferH3: boolean;
  respectRules: boolean;
  useHosts: boolean;
  useSystemHosts: boolean;
  ipv6: boolean;
  fakeIpFilter: string;
  defaultNameserver: string;
  nameserver: string;
  nameserverPolicy: string;
  directPolicy: boolean;
  geoipFiltering: boolean;
  geoipCode: string;
  fallbackIpCidr: string;
  fallbackDomain: string;
  fallback: string;
  proxy: string;
  directNameserver: string;
  hosts: string;
  /** Keys the form does not know: of the document, of "dns" and of "fallback-filter". */
  extra: { top: Mapping; dns: Mapping; fallbackFilter: Mapping };
}

// --- text conversions ---------------------------------------------------------------------------

export const listFromText = (text: string): string[] =>
  text.split(",").map((s) => s.trim()).filter((s) => s !== "");

export function policyFromText(text: string): Record<string, string[]> {
  const out: Record<string, string[]> = {};
  for (const m of text.matchAll(/\s*([^=]+?)\s*=\s*([^,]+)(?:,|$)/g))
    out[m[1].trim()] = m[2].split(";").map((s) => s.trim());
  return out;
}

export function hostsFromText(text: string): Record<string, string | string[]> {
  const out: Record<string, string | string[]> = {};
  for (const piece of text.split(",")) {
    const parts = piece.trim().split("=");
    if (parts.length < 2) continue;
    const value = parts.slice(1).join("=").trim();
    out[parts[0].trim()] = value.includes(";") ? value.split(";").map((s) => s.trim()).filter((s) => s !== "") : value;
  }
  return out;
}

export function mappingToText(mapping: unknown): string {
  if (!mapping || typeof mapping !== "object" || Array.isArray(mapping)) return "";
  return Object.entries(mapping as Mapping)
    .map(([k, v]) => `${k}=${Array.isArray(v) ? v.join(";") : String(v ?? "")}`)
    .join(", ");
}

const listText = (v: unknown) => (Array.isArray(v) ? v.map((x) => String(x)).join(", ") : "");

// --- form and document ----------------------------------------------------------------------------

// Document key, form field, kind: in the order the document is written.
const DNS_FIELDS: [string, keyof DnsForm | null, "bool" | "text" | "list" | "policy" | "fallback"][] = [
  ["enable", "enable", "bool"],
  ["listen", "listen", "text"],
  ["enhanced-mode", "enhancedMode", "text"],
  ["fake-ip-range", "fakeIpRange", "text"],
  ["fake-ip-range6", "fakeIpRange6", "text"],
  ["fake-ip-filter-mode", "fakeIpFilterMode", "text"],
  ["prefer-h3", "preferH3", "bool"],
  ["respect-rules", "respectRules", "bool"],
  ["use-hosts", "useHosts", "bool"],
  ["use-system-hosts", "useSystemHosts", "bool"],
  ["ipv6", "ipv6", "bool"],
  ["fake-ip-filter", "fakeIpFilter", "list"],
  ["default-nameserver", "defaultNameserver", "list"],
  ["nameserver", "nameserver", "list"],
  ["nameserver-policy", "nameserverPolicy", "policy"],
  ["direct-nameserver-follow-policy", "directPolicy", "bool"],
  ["fallback-filter", null, "fallback"],
  ["fallback", "fallback", "list"],
  ["proxy-server-nameserver", "proxy", "list"],
  ["direct-nameserver", "directNameserver", "list"],
];
const FALLBACK_FIELDS: [string, keyof DnsForm, "bool" | "text" | "list"][] = [
  ["geoip", "geoipFiltering", "bool"],
  ["geoip-code", "geoipCode", "text"],
  ["ipcidr", "fallbackIpCidr", "list"],
  ["domain", "fallbackDomain", "list"],
];

const asMapping = (v: unknown): Mapping => (v && typeof v === "object" && !Array.isArray(v) ? (v as Mapping) : {});
const without = (m: Mapping, known: string[]) => Object.fromEntries(Object.entries(m).filter(([k]) => !known.includes(k)));

/** The form for a document: absent keys take the defaults; unknown keys go to `extra`. */
export function formFromDocument(document: unknown): DnsForm {
  const doc = asMapping(document);
  const dns = asMapping(doc.dns);
  const ff = asMapping(dns["fallback-filter"]);
  const defaults = DEFAULT_DNS;
  const defaultFf = asMapping(defaults["fallback-filter"]);
  const pick = (m: Mapping, d: Mapping, key: string, kind: string): unknown => {
    const v = key in m ? m[key] : d[key];
    if (kind === "bool") return typeof v === "boolean" ? v : Boolean(d[key]);
    if (kind === "text") return v === undefined || v === null ? String(d[key] ?? "") : String(v);
    if (kind === "list") return listText(v);
    return mappingToText(v);
  };
  const form = { extra: { top: without(doc, ["dns", "hosts"]), dns: without(dns, DNS_FIELDS.map((f) => f[0])), fallbackFilter: without(ff, FALLBACK_FIELDS.map((f) => f[0])) } } as DnsForm;
  const out = form as unknown as Record<string, unknown>;
  for (const [key, field, kind] of DNS_FIELDS) if (field) out[field] = pick(dns, defaults, key, kind);
  for (const [key, field, kind] of FALLBACK_FIELDS) out[field] = pick(ff, defaultFf, key, kind);
  if (!["fake-ip", "redir-host"].includes(form.enhancedMode)) form.enhancedMode = "fake-ip";
  if (!["blacklist", "whitelist"].includes(form.fakeIpFilterMode)) form.fakeIpFilterMode = "blacklist";
  // Absent policy and hosts are empty, whatever the default holds.
  form.nameserverPolicy = mappingToText(dns["nameserver-policy"]);
  form.hosts = mappingToText(doc.hosts);
  return form;
}

/** The document a form gives: the form's keys in order, then the kept unknown keys. */
export function documentFromForm(form: DnsForm): DnsDocument {
  const f = form as unknown as Record<string, unknown>;
  const value = (field: keyof DnsForm, kind: string): unknown => {
    if (kind === "bool") return Boolean(f[field]);
    if (kind === "text") return String(f[field] ?? "");
    if (kind === "list") return listFromText(String(f[field] ?? ""));
    return policyFromText(String(f[field] ?? ""));
  };
  const dns: Mapping = {};
  for (const [key, field, kind] of DNS_FIELDS) {
    if (!field) {
      const ff: Mapping = {};
      for (const [k, fld, knd] of FALLBACK_FIELDS) ff[k] = value(fld, knd);
      dns[key] = { ...ff, ...form.extra.fallbackFilter };
    } else dns[key] = value(field, kind);
  }
  return { dns: { ...dns, ...form.extra.dns }, hosts: hostsFromText(form.hosts), ...form.extra.top };
}

// --- the core's check -------------------------------------------------------------------------------

/** What the dialog shows of a check answer that is not "valid". */
export function validationMessage(answer: { status: string; message?: string }): string {
  const message = answer.status === "invalid" ? (answer.message ?? "") : "Configuration validation skipped";
  return reduceCoreMessage(message);
}

/** A core output with "level=error" in it, reduced to its failing lines' msg texts. */
export function reduceCoreMessage(message: string): string {
  if (!message.includes("level=error")) return message;
  const lines = message.split(/\r?\n/).filter((l) => /level=error|level=fatal|failed/.test(l));
  if (lines.length === 0) return message;
  return lines
    .map((l) => {
      const m = /msg="((?:[^"\\]|\\.)*)"/.exec(l);
      return m ? m[1] : l;
    })
    .join(", ");
}

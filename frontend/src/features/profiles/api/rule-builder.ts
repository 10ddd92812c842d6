// The rules editor's rule types, the checks of their content and how a rule string is built and
// shown. Pure, so the form and its tests share one table.
export interface RuleType {
  name: string;
  /** Whether the rule carries content; "rule-set" and "sub-rule" choose it from names. */
  content: boolean | "rule-set" | "sub-rule";
  check?: (content: string) => boolean;
  noResolve?: boolean;
  example?: string;
}

const numberNotZero = (c: string) => {
  const n = Number(c);
  return !Number.isNaN(n) && n !== 0;
};
const IPV4 = /^(25[0-5]|2[0-4]\d|1?\d?\d)(\.(25[0-5]|2[0-4]\d|1?\d?\d)){3}$/;
const isIpv6 = (a: string) => {
  if (!/^[0-9a-fA-F:.]+$/.test(a) || !a.includes(":")) return false;
  try {
    return new URL(`http://[${a}]/`).hostname !== "";
  } catch {
    return false;
  }
};
export function isCidr(content: string): boolean {
  const text = content.trim();
  const slash = text.lastIndexOf("/");
  if (slash <= 0) return false;
  const address = text.slice(0, slash);
  const prefix = text.slice(slash + 1);
  if (!/^\d{1,3}$/.test(prefix)) return false;
  const p = Number(prefix);
  if (IPV4.test(address)) return p <= 32;
  return isIpv6(address) && p <= 128;
}
export const isPort = (content: string) => /^[1-9]\d*$/.test(content) && Number(content) <= 65535;

export const RULE_TYPES: RuleType[] = [
  { name: "DOMAIN", content: true, example: "example.com" },
  { name: "DOMAIN-SUFFIX", content: true, example: "example.com" },
  { name: "DOMAIN-KEYWORD", content: true, example: "example" },
  { name: "DOMAIN-REGEX", content: true, example: "example.*" },
  { name: "GEOSITE", content: true, example: "youtube" },
  { name: "GEOIP", content: true, noResolve: true, example: "CN" },
  { name: "SRC-GEOIP", content: true, example: "CN" },
  { name: "IP-ASN", content: true, check: numberNotZero, noResolve: true, example: "13335" },
  { name: "SRC-IP-ASN", content: true, check: numberNotZero, example: "9808" },
  { name: "IP-CIDR", content: true, check: isCidr, noResolve: true, example: "127.0.0.0/8" },
  { name: "IP-CIDR6", content: true, check: isCidr, noResolve: true, example: "2620:0:2d0:200::7/32" },
  { name: "SRC-IP-CIDR", content: true, check: isCidr, example: "192.168.1.201/32" },
  { name: "IP-SUFFIX", content: true, check: isCidr, noResolve: true, example: "8.8.8.8/24" },
  { name: "SRC-IP-SUFFIX", content: true, check: isCidr, example: "192.168.1.201/8" },
  { name: "SRC-PORT", content: true, check: isPort, example: "7777" },
  { name: "DST-PORT", content: true, check: isPort, example: "80" },
  { name: "IN-PORT", content: true, check: isPort, example: "7897" },
  { name: "DSCP", content: true, example: "4" },
  { name: "PROCESS-NAME", content: true, example: "chrome.exe" },
  { name: "PROCESS-PATH", content: true, example: "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe" },
  { name: "PROCESS-NAME-REGEX", content: true, example: ".*telegram.*" },
  { name: "PROCESS-PATH-REGEX", content: true, example: "(?i).*Application\\chrome.*" },
  { name: "NETWORK", content: true, check: (c) => c === "tcp" || c === "udp", example: "udp" },
  { name: "UID", content: true, check: numberNotZero, example: "1001" },
  { name: "IN-TYPE", content: true, example: "SOCKS/HTTP" },
  { name: "IN-USER", content: true, example: "mihomo" },
  { name: "IN-NAME", content: true, example: "ss" },
  { name: "SUB-RULE", content: "sub-rule" },
  { name: "RULE-SET", content: "rule-set", noResolve: true },
  { name: "AND", content: true, example: "((DOMAIN,baidu.com),(NETWORK,UDP))" },
  { name: "OR", content: true, example: "((NETWORK,UDP),(DOMAIN,baidu.com))" },
  { name: "NOT", content: true, example: "((DOMAIN,baidu.com))" },
  { name: "MATCH", content: false },
];

export const BUILT_IN_POLICIES = ["DIRECT", "REJECT", "REJECT-DROP", "PASS"];

/** The rule string, or the translation key of why it cannot be built. */
export function buildRule(type: RuleType, content: string, policy: string, noResolve: boolean): { rule: string } | { error: string } {
  if (type.content && !content) return { error: "rules.modals.editor.form.validation.conditionRequired" };
  if (type.check && !type.check(content)) return { error: "rules.modals.editor.form.validation.invalidRule" };
  let rule = type.name;
  if (type.content) rule += `,${content}`;
  rule += `,${policy}`;
  if (type.noResolve && noResolve) rule += ",no-resolve";
  return { rule };
}

/** How a rule row shows a rule string: its type, content ("-" when none) and policy. */
export function splitRule(rule: string): { type: string; content: string; policy: string } {
  const text = rule.replace(",no-resolve", "");
  const first = text.indexOf(",");
  const last = text.lastIndexOf(",");
  const type = first < 0 ? text : text.slice(0, first);
  const policy = last < 0 ? "" : text.slice(last + 1);
  const content = first < 0 || last <= first ? "" : text.slice(first + 1, last);
  return { type, content: content || "-", policy };
}

/** Prepend puts the rule first unless it is there already; append puts it last likewise. */
export const prependOnce = (list: string[], rule: string) => (list.includes(rule) ? list : [rule, ...list]);
export const appendOnce = (list: string[], rule: string) => (list.includes(rule) ? list : [...list, rule]);

/** Keys of mappings in order of first appearance, each once. */
export function keysOnce(...maps: unknown[]): string[] {
  const out: string[] = [];
  for (const m of maps)
    if (m && typeof m === "object" && !Array.isArray(m)) for (const k of Object.keys(m)) if (!out.includes(k)) out.push(k);
  return out;
}

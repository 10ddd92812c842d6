// The address checks of the settings dialogs: IPv4 and IPv6 texts, ports, hosts, listen addresses,
// CIDR blocks and the Windows bypass list. They are pure so that the dialogs and their tests share
// one reading of every form; an IPv6 text is parsed into its eight groups rather than matched by a
// pattern, since the compressed, zoned and IPv4-suffixed forms all need the same count of groups.

export const LOOPBACK_NAME = "localhost";
export const LOOPBACK_V4 = "127.0.0.1";

/** The four octets of a dotted IPv4 text (each 0 to 255, no sign, no empty part), or null. */
export function parseIPv4(text: string): number[] | null {
  const parts = text.split(".");
  if (parts.length !== 4) return null;
  const out: number[] = [];
  for (const p of parts) {
    if (!/^\d{1,3}$/.test(p)) return null;
    const n = Number(p);
    if (n > 255) return null;
    out.push(n);
  }
  return out;
}

export const isIPv4 = (text: string) => parseIPv4(text) !== null;

/**
 * The eight 16-bit groups of an IPv6 text: full or "::"-compressed, with an optional dotted IPv4
 * tail and, when `allowZone`, a "%zone" suffix. Brackets are not part of the form.
 */
export function parseIPv6(text: string, allowZone = false): number[] | null {
  let body = text;
  const zone = body.indexOf("%");
  if (zone >= 0) {
    if (!allowZone || zone === body.length - 1 || !/^[\w.-]+$/.test(body.slice(zone + 1))) return null;
    body = body.slice(0, zone);
  }
  if (body.length === 0) return null;
  let tail: number[] = [];
  const lastColon = body.lastIndexOf(":");
  if (body.slice(lastColon + 1).includes(".")) {
    const v4 = parseIPv4(body.slice(lastColon + 1));
    if (!v4) return null;
    tail = [(v4[0] << 8) | v4[1], (v4[2] << 8) | v4[3]];
    body = body.slice(0, lastColon + 1);
    // "::1.2.3.4" leaves "::", "64:ff9b::1.2.3.4" leaves "64:ff9b::"; a single trailing colon
    // before the IPv4 part is the separator of the last written group.
    if (!body.endsWith("::")) body = body.slice(0, -1);
  }
  const halves = body.split("::");
  if (halves.length > 2) return null;
  const groups = (s: string): number[] | null => {
    if (s === "") return [];
    const out: number[] = [];
    for (const g of s.split(":")) {
      if (!/^[0-9a-fA-F]{1,4}$/.test(g)) return null;
      out.push(parseInt(g, 16));
    }
    return out;
  };
  const head = groups(halves[0]);
  if (!head) return null;
  if (halves.length === 1) {
    const all = [...head, ...tail];
    return all.length === 8 ? all : null;
  }
  const rest = groups(halves[1]);
  if (!rest) return null;
  const written = head.length + rest.length + tail.length;
  if (written > 7) return null;
  return [...head, ...new Array(8 - written).fill(0), ...rest, ...tail];
}

export const isIPv6 = (text: string, allowZone = false) => parseIPv6(text, allowZone) !== null;

const unbracket = (text: string) => (text.startsWith("[") && text.endsWith("]") ? text.slice(1, -1) : text);

/** A port as the tunnels form takes it: decimal digits without a leading zero, 0 to 65535. */
export function isPortText(text: string): boolean {
  return /^(0|[1-9]\d{0,4})$/.test(text) && Number(text) <= 65535;
}

const DOMAIN = /^(?=.{1,253}$)(?:[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$/;

/** A host a tunnel may point at: the loopback name, an IPv4 or IPv6 address, or a domain name. */
export function isHost(text: string): boolean {
  if (text.toLowerCase() === LOOPBACK_NAME) return true;
  const bare = unbracket(text);
  return isIPv4(bare) || isIPv6(bare) || DOMAIN.test(text);
}

/** An address a tunnel may listen on: loopback, unspecified or private, never a public address. */
export function isLocalListenAddress(text: string): boolean {
  if (text.toLowerCase() === LOOPBACK_NAME) return true;
  const v4 = parseIPv4(text);
  if (v4) {
    const [a, b] = v4;
    return (
      v4.every((o) => o === 0) || a === 127 || a === 10 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168)
    );
  }
  const v6 = parseIPv6(unbracket(text));
  if (!v6) return false;
  const zeroHead = v6.slice(0, 7).every((g) => g === 0);
  return (zeroHead && (v6[7] === 0 || v6[7] === 1)) || (v6[0] & 0xfe00) === 0xfc00 || (v6[0] & 0xffc0) === 0xfe80;
}

/** host:port, an IPv6 host in square brackets. */
export function joinHostPort(host: string, port: string | number): string {
  const bare = unbracket(host);
  return isIPv6(bare) ? `[${bare}]:${port}` : `${host}:${port}`;
}

/** A CIDR block: an IPv4 address with a prefix of 0 to 32, or an IPv6 address with 0 to 128. */
export function isCidr(text: string): boolean {
  const slash = text.lastIndexOf("/");
  if (slash < 1) return false;
  const address = text.slice(0, slash);
  const prefix = text.slice(slash + 1);
  if (!/^\d{1,3}$/.test(prefix)) return false;
  const bits = Number(prefix);
  if (isIPv4(address)) return bits <= 32;
  if (isIPv6(address)) return bits <= 128;
  return false;
}

const LABEL = /^[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?$/;

/** The system proxy's host: an IPv4 or IPv6 address (any standard form) or a dotted host name. */
export function isProxyHost(text: string): boolean {
  if (isIPv4(text) || isIPv6(unbracket(text), true)) return true;
  // A dotted-decimal text that is no IPv4 address ("300.1.1.1") is not a host name either.
  if (/^[\d.]+$/.test(text)) return false;
  return text.length > 0 && text.split(".").every((l) => LABEL.test(l));
}

/** The host as it is stored: an IPv6 address written without brackets gets them. */
export function storedProxyHost(text: string): string {
  return !text.startsWith("[") && isIPv6(text, true) ? `[${text}]` : text;
}

const BYPASS_ENTRY =
  String.raw`(?:(?:[a-z0-9\-\*]+\.|\*)*(?:\w{2,64}\*?|\*)` +
  String.raw`|\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}` +
  String.raw`|(?:(?:[a-fA-F0-9:])+:+)+(?:[a-fA-F0-9:])+` +
  String.raw`|localhost|<local>|localdomain)`;
const BYPASS_LIST = new RegExp(`^${BYPASS_ENTRY}(?:; ?${BYPASS_ENTRY})*;?$`);

/** The Windows bypass list: entries separated by a semicolon and at most one space. */
export const isValidBypass = (text: string) => BYPASS_LIST.test(text);

/** The built-in bypass list: loopback and the private IPv4 ranges, then "<local>". */
export const DEFAULT_BYPASS = [
  LOOPBACK_NAME,
  "127.*",
  "192.168.*",
  "10.*",
  ...Array.from({ length: 16 }, (_, i) => `172.${16 + i}.*`),
  "<local>",
].join(";");

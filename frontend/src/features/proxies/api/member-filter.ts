// Which members of a group the proxies page shows and in what order: a delay filter ("delay<200",
// "delay=timeout"), a type filter ("type=vmess") or the search box's matcher on the name, then the
// head's sort (view order, delay, name).
import { buildMatcher } from "@/components/base/search-matcher";
import { compareDelay, DEFAULT_DELAY_TIMEOUT } from "@/features/proxies/api/delay-rules";
import type { ProxyMember } from "@/features/proxies/api/proxy-view";

export interface MemberFilter {
  filterText: string;
  filterMatchCase: boolean;
  filterMatchWholeWord: boolean;
  filterUseRegularExpression: boolean;
}

const DELAY_FILTER = /delay([=<>])(\d+|timeout|error)/i;
const TYPE_FILTER = /type=/i;
const ERROR_FLOOR = 100000;
const TIMEOUT_FLOOR = 3000;

const typeOf = (m: ProxyMember) => (m.record?.type ?? m.group?.type ?? "").toLowerCase();

export function filterMembers(members: ProxyMember[], filter: MemberFilter, delayOf: (m: ProxyMember) => number): ProxyMember[] {
  const text = filter.filterText.trim();
  if (!text) return members;
  const delay = DELAY_FILTER.exec(text);
  if (delay) {
    const [, sign, raw] = delay;
    const word = raw.toLowerCase();
    const value = word === "error" ? ERROR_FLOOR : word === "timeout" ? TIMEOUT_FLOOR : Number(raw);
    return members.filter((m) => {
      const d = delayOf(m);
      if (d < 0) return false;
      if (sign === "=") {
        if (word === "error") return d >= ERROR_FLOOR;
        if (word === "timeout") return d >= TIMEOUT_FLOOR && d < ERROR_FLOOR;
        return d === value;
      }
      return sign === "<" ? d <= value : d >= value;
    });
  }
  const type = TYPE_FILTER.exec(text);
  if (type) {
    const wanted = text.slice(type.index + type[0].length).toLowerCase();
    return members.filter((m) => typeOf(m).includes(wanted));
  }
  const match = buildMatcher({
    text,
    matchCase: filter.filterMatchCase,
    matchWholeWord: filter.filterMatchWholeWord,
    useRegularExpression: filter.filterUseRegularExpression,
  });
  return match ? members.filter((m) => match(m.name)) : [];
}

export function sortMembers(members: ProxyMember[], sortType: number, delayOf: (m: ProxyMember) => number, timeout: number): ProxyMember[] {
  if (sortType === 1 && members.length > 1) {
    const limit = timeout > 0 ? timeout : DEFAULT_DELAY_TIMEOUT;
    return [...members].sort((a, b) => compareDelay(delayOf(a), delayOf(b), limit));
  }
  if (sortType === 2) return [...members].sort((a, b) => a.name.localeCompare(b.name));
  return members;
}

// Members per row: a setting of 1 to 5 as it is, otherwise by the width of the window.
export function columnCount(setting: number | undefined, width: number): number {
  if (setting !== undefined && Number.isInteger(setting) && setting >= 1 && setting <= 5) return setting;
  if (width > 1920) return 5;
  if (width > 1450) return 4;
  if (width > 1024) return 3;
  if (width >= 600) return 2;
  return 1;
}

const PRESETS = new Set(["DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"]);

// Members that show no delay and are never tested one by one.
export const isPresetMember = (m: ProxyMember) => m.kind === "unresolved" || PRESETS.has(m.name);

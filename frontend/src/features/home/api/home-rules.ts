// The home page's rules as pure functions: the delay status of the current node, the group the
// current-proxy card shows and where that choice is stored, the automatic check's interval, and the
// texts of the profile, core and system cards.
import type { ProxyGroup, ProxyViewData } from "@/features/proxies";

export type StatusColour = "text.secondary" | "error" | "warning" | "info" | "success";

const S = "home.components.currentProxy.status.";

/** The delay status row of a node: its text key and colour. The 10000 ms bound is fixed. */
export function delayStatus(delay: number): { key: string; colour: StatusColour } {
  if (delay === -2) return { key: `${S}testing`, colour: "text.secondary" };
  if (delay === -1 || delay < 0) return { key: `${S}untested`, colour: "text.secondary" };
  if (delay > 100000) return { key: `${S}error`, colour: "error" };
  if (delay === 0 || delay >= 10000) return { key: `${S}timeout`, colour: "error" };
  if (delay >= 500) return { key: `${S}latencyHigh`, colour: "error" };
  if (delay >= 300) return { key: `${S}latencyMedium`, colour: "warning" };
  if (delay >= 200) return { key: `${S}latencyGood`, colour: "info" };
  return { key: `${S}latencyExcellent`, colour: "success" };
}

export const GROUP_KEY = "clash-zelto-selected-proxy-group";
export const SORT_KEY = "clash-zelto-proxy-sort-type";
export const TAB_KEY = "clash-zelto-proxy-active-tab";

const groupKey = (uid: string | undefined) => (uid ? `${GROUP_KEY}:${uid}` : GROUP_KEY);

/** The stored group of the profile; a value under the plain key moves to the profile's key. */
export function readStoredGroup(uid: string | undefined, storage: Storage = localStorage): string | null {
  const key = groupKey(uid);
  const own = storage.getItem(key);
  if (own !== null || key === GROUP_KEY) return own;
  const plain = storage.getItem(GROUP_KEY);
  if (plain !== null) {
    storage.setItem(key, plain);
    storage.removeItem(GROUP_KEY);
  }
  return plain;
}

export function writeStoredGroup(uid: string | undefined, name: string, storage: Storage = localStorage): void {
  storage.setItem(groupKey(uid), name);
  if (uid) storage.removeItem(GROUP_KEY);
}

/** Groups the card may show: not hidden, and a selector or a URL test. */
export const selectableGroups = (view: ProxyViewData | undefined): ProxyGroup[] =>
  (view?.groups ?? []).filter((g) => !g.hidden && (g.type === "Selector" || g.type === "URLTest"));

const KEYWORDS = ["auto", "select", "proxy", "节点选择", "自动选择"];

/** The group the card shows in rule mode (global and direct name their own). */
export function chooseGroup(mode: string, view: ProxyViewData | undefined, shown: string | null, stored: string | null): string | null {
  if (mode === "direct") return "DIRECT";
  if (mode === "global") return view?.global?.name ?? "GLOBAL";
  const groups = selectableGroups(view);
  const has = (name: string | null) => name !== null && groups.some((g) => g.name === name);
  if (has(shown)) return shown;
  if (has(stored)) return stored;
  const keyed = groups.find((g) => KEYWORDS.some((k) => g.name.toLowerCase().includes(k.toLowerCase())));
  return keyed?.name ?? groups[0]?.name ?? null;
}

/** Minutes between automatic checks: the setting rounded, at least 1; 5 when unset or not positive. */
export function checkIntervalMinutes(setting: unknown): number {
  const n = typeof setting === "number" ? setting : Number.NaN;
  return Math.max(1, Math.round(Number.isFinite(n) && n > 0 ? n : 5));
}

/** The test URL of a group: the profile's, the group's own, the setting's, else the built-in one. */
export function groupTestUrl(profileUrl: unknown, groupUrl: unknown, settingUrl: unknown, builtIn: string): string {
  for (const candidate of [profileUrl, groupUrl, settingUrl]) {
    const trimmed = typeof candidate === "string" ? candidate.trim() : "";
    if (trimmed) return trimmed;
  }
  return builtIn;
}

/** Hours, minutes and seconds, H:MM:SS with unpadded hours. */
export function formatUptime(ms: number): string {
  const total = Math.max(0, Math.floor((Number.isFinite(ms) ? ms : 0) / 1000));
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${Math.floor(total / 3600)}:${pad(Math.floor((total % 3600) / 60))}:${pad(total % 60)}`;
}

/** The OS row: the name and the version, a version that repeats the name at its start shown without it. */
export function osInfoText(name: unknown, version: unknown): string {
  const n = String(name ?? "").trim();
  let v = String(version ?? "").trim();
  if (n && v.toLowerCase().startsWith(n.toLowerCase())) v = v.slice(n.length).trim();
  return v ? `${n} ${v}` : n;
}

/** The usage bar: used of total in whole percent, at most 100, 0 without a positive total. */
export function usagePercent(used: number, total: unknown): number {
  const t = typeof total === "number" ? total : Number(total);
  if (!Number.isFinite(t) || t <= 0) return 0;
  return Math.min(Math.round((used / t) * 100), 100);
}

/** The running-mode badge key of the system card. */
export function runningModeKey(mode: string | undefined, admin: boolean): string {
  const k = "home.components.systemInfo.badges.";
  if (mode === "NotRunning") return `${k}notRunning`;
  if (mode === "Service") return admin ? `${k}adminServiceMode` : `${k}serviceMode`;
  return admin ? `${k}adminMode` : `${k}sidecarMode`;
}

/** The proxy mode of a core report, lower case, when it is one of the three; else null. */
export function knownMode(mode: unknown): "rule" | "global" | "direct" | null {
  const m = typeof mode === "string" ? mode.toLowerCase() : "";
  return m === "rule" || m === "global" || m === "direct" ? m : null;
}

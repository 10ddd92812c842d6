// The profiles page's pure rules: which items are cards, what a card's texts and bar show, the
// share payload of a subscription, the form's option normalisation and the import checks.
import type { IProfiles, PrfItem, PrfOption } from "@/services/types";

type Translate = (key: string, params?: Record<string, unknown>) => string;

/** Cards show local and remote items only, in list order. */
export const shownItems = (profiles: IProfiles | undefined): PrfItem[] =>
  (profiles?.items ?? []).filter((p) => p.type === "local" || p.type === "remote");

export const isRemote = (item: PrfItem) => !!item.url;

export interface TrafficExtra {
  upload?: number;
  download?: number;
  total?: number;
  expire?: number;
}

/** The usage bar's value, or null when there is no bar (no total). Never 0 for a profile with traffic data. */
export function usageBarValue(extra: TrafficExtra | undefined): number | null {
  const total = extra?.total ?? 0;
  if (!extra || !total) return null;
  const used = (extra.download ?? 0) + (extra.upload ?? 0);
  return Math.min(Math.round((used * 100) / (total + 0.01)) + 1, 100);
}

/** The host a remote profile comes from, or null when its URL is not an http(s) URL. */
export function sourceHost(url: string | undefined): string | null {
  try {
    const u = new URL(url ?? "");
    return u.protocol === "http:" || u.protocol === "https:" ? u.host : null;
  } catch {
    return null;
  }
}

/** The next-update text: `next` in seconds since the epoch (null for no schedule), `nowMs` the clock. */
export function nextUpdateText(t: Translate, interval: number | undefined, next: number | null | undefined, nowMs: number): string {
  if (!interval || interval <= 0) return t("profiles.components.profileItem.status.autoUpdateDisabled");
  if (next === null || next === undefined) return t("profiles.components.profileItem.status.noSchedule");
  const diffMs = next * 1000 - nowMs;
  if (diffMs < 0) return t("profiles.components.profileItem.status.lastUpdateFailed");
  const m = Math.floor(diffMs / 60000);
  const time = m <= 0 ? "<1m" : m < 60 ? `${m}m` : `${Math.floor(m / 60)}h ${m % 60}m`;
  return t("profiles.components.profileItem.status.nextUp", { time });
}

/** What the subscription QR code encodes: the URL with the profile name as a query parameter. */
export const qrPayload = (url: string, name: string) => `${url}${url.includes("?") ? "&" : "?"}name=${encodeURIComponent(name)}`;

/** The option "Update via proxy" sends: the core's proxy when the item uses it, else the system proxy. */
export const viaProxyOption = (item: PrfItem): PrfOption =>
  item.option?.self_proxy ? { with_proxy: false, self_proxy: true } : { with_proxy: true, self_proxy: false };

/** The option the form saves: numbers set and non-zero, or removed; no empty user agent. */
export function normaliseOption(option: PrfOption | undefined): PrfOption {
  const out: PrfOption = { ...option };
  for (const key of ["timeout_seconds", "update_interval"] as const) {
    const n = Number(out[key]);
    if (out[key] === undefined || (out[key] as unknown) === "" || !n || Number.isNaN(n)) delete out[key];
    else out[key] = n;
  }
  if (!out.user_agent) delete out.user_agent;
  return out;
}

/** Intervals below a day reload the core that often: the form warns. */
export const FREQUENT_UPDATE_MINUTES = 1440;
export const warnsFrequentUpdate = (interval: unknown) => {
  const n = Number(interval);
  return interval !== "" && interval !== undefined && !Number.isNaN(n) && n > 0 && n < FREQUENT_UPDATE_MINUTES;
};

/** A URL import needs an explicit http or https scheme and a host. */
export function isImportUrl(text: string): boolean {
  if (!/^https?:\/\//i.test(text.trim())) return false;
  try {
    const u = new URL(text.trim());
    return (u.protocol === "http:" || u.protocol === "https:") && u.hostname !== "";
  } catch {
    return false;
  }
}

/** The last component of a dropped path, split at "/" or "\". */
export const fileNameOf = (path: string) => path.split(/[/\\]/).pop() ?? path;
export const isYamlPath = (path: string) => path.endsWith(".yaml") || path.endsWith(".yml");

export const DEFAULT_GLOBAL_SCRIPT = `// Define main function (script entry)

function main(config, profileName) {
  return config;
}
`;

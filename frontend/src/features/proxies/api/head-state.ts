// The proxies page's tool settings of each group (open, sort, filter, detail, test URL), kept per
// profile in the local-storage record "proxy-head-state" (profile uid → group name → head state).
import { HEAD_STATE_KEY } from "@/features/profiles";

export interface HeadState {
  open: boolean;
  showType: boolean;
  sortType: number;
  filterText: string;
  filterMatchCase: boolean;
  filterMatchWholeWord: boolean;
  filterUseRegularExpression: boolean;
  textState: null | "url" | "filter";
  testUrl: string;
}

export type HeadStates = Record<string, HeadState>;

export const DEFAULT_HEAD_STATE: HeadState = {
  open: false,
  showType: true,
  sortType: 0,
  filterText: "",
  filterMatchCase: false,
  filterMatchWholeWord: false,
  filterUseRegularExpression: false,
  textState: null,
  testUrl: "",
};

function readRecord(): Record<string, unknown> {
  try {
    const parsed = JSON.parse(localStorage.getItem(HEAD_STATE_KEY) ?? "{}");
    return parsed && typeof parsed === "object" && !Array.isArray(parsed) ? parsed : {};
  } catch {
    return {};
  }
}

// A profile's heads with each group's saved test URL laid over them; unreadable data starts empty.
export function loadHeadStates(uid: string, urls: Record<string, string>): HeadStates {
  const stored = readRecord()[uid];
  const heads: HeadStates = {};
  if (stored && typeof stored === "object") {
    for (const [group, state] of Object.entries(stored as Record<string, unknown>)) {
      if (state && typeof state === "object") heads[group] = { ...DEFAULT_HEAD_STATE, ...(state as Partial<HeadState>) };
    }
  }
  return overlayUrls(heads, urls);
}

export function overlayUrls(heads: HeadStates, urls: Record<string, string>): HeadStates {
  let out = heads;
  for (const [group, url] of Object.entries(urls)) {
    const head = heads[group] ?? DEFAULT_HEAD_STATE;
    if (head.testUrl === url && heads[group]) continue;
    if (out === heads) out = { ...heads };
    out[group] = { ...head, testUrl: url };
  }
  return out;
}

export function mergeHead(heads: HeadStates, group: string, patch: Partial<HeadState>): HeadStates {
  return { ...heads, [group]: { ...DEFAULT_HEAD_STATE, ...heads[group], ...patch } };
}

// Writes the profile's entry back into the whole record, read afresh so other profiles' entries stay.
export function saveHeadStates(uid: string, heads: HeadStates) {
  try {
    const record = readRecord();
    record[uid] = heads;
    localStorage.setItem(HEAD_STATE_KEY, JSON.stringify(record));
  } catch {
    // A full or refused storage loses only the page's tool settings.
  }
}

// Per-profile latency-test URLs, one per proxy group, kept in the profile record. Older versions
// kept them only in the local-storage record "proxy-head-state"; profiles that still lack the field
// get them moved into the profile once.
import * as cmds from "@/services/cmds";
import type { IProfiles, PrfItem } from "@/services/types";

export const HEAD_STATE_KEY = "proxy-head-state";

/** The non-empty trimmed test URLs the old record holds for a profile, by group; null for none. */
export function legacyLatencyUrls(recordText: string | null, uid: string): Record<string, string> | null {
  if (!recordText) return null;
  let record: unknown;
  try {
    record = JSON.parse(recordText);
  } catch {
    return null;
  }
  const groups = record && typeof record === "object" ? (record as Record<string, unknown>)[uid] : undefined;
  if (!groups || typeof groups !== "object") return null;
  const out: Record<string, string> = {};
  for (const [group, state] of Object.entries(groups as Record<string, unknown>)) {
    const url = state && typeof state === "object" ? (state as { testUrl?: unknown }).testUrl : undefined;
    if (typeof url === "string" && url.trim()) out[group] = url.trim();
  }
  return Object.keys(out).length ? out : null;
}

function readHeadState(): string | null {
  try {
    return localStorage.getItem(HEAD_STATE_KEY);
  } catch {
    return null;
  }
}

const migrating = new Set<string>();

/** Moves old URLs into every profile that has none yet; each profile is migrated once at a time. */
export async function migrateLatencyUrls(profiles: IProfiles | undefined, current: () => IProfiles | undefined): Promise<void> {
  const record = readHeadState();
  for (const item of profiles?.items ?? []) {
    const uid = item.uid;
    if (!uid || item.latency_test_urls !== undefined || migrating.has(uid)) continue;
    const urls = legacyLatencyUrls(record, uid);
    if (!urls) continue;
    migrating.add(uid);
    try {
      const still = current()?.items?.find((p) => p.uid === uid);
      if (still && still.latency_test_urls === undefined) {
        await cmds.patchProfile(uid, { latency_test_urls: urls } as Partial<PrfItem>);
        await cmds.syncTrayProxySelection();
      }
    } catch (e) {
      console.warn("Failed to migrate latency test URLs:", e);
    } finally {
      migrating.delete(uid);
    }
  }
}

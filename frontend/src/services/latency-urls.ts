// Per-profile latency-test URLs, one per proxy group. Older versions kept them only in the
// local-storage record "proxy-head-state"; profiles that still lack the field get them moved into
// the profile once. A URL being saved is shown at once, overlaid on the saved ones.
import { useCallback, useEffect, useRef, useSyncExternalStore } from "react";

import * as cmds from "@/services/cmds";
import { runMutation } from "@/services/mutation";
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

// URLs whose save is still running, by profile uid then group.
const pending = new Map<string, Record<string, string>>();
let pendingVersion = 0;
const pendingListeners = new Set<() => void>();
const notifyPending = () => {
  pendingVersion++;
  pendingListeners.forEach((l) => l());
};

export function useLatencyTestUrls(profiles: IProfiles | undefined) {
  useSyncExternalStore(
    (l) => (pendingListeners.add(l), () => pendingListeners.delete(l)),
    () => pendingVersion,
  );
  const latest = useRef(profiles);
  latest.current = profiles;

  useEffect(() => {
    if (profiles) void migrateLatencyUrls(profiles, () => latest.current);
  }, [profiles]);

  const latencyTestUrls = useCallback((uid: string): Record<string, string> => {
    const saved = (latest.current?.items?.find((p) => p.uid === uid)?.latency_test_urls ?? {}) as Record<string, string>;
    return { ...saved, ...(pending.get(uid) ?? {}) };
  }, []);

  const saveLatencyTestUrl = useCallback(
    async (uid: string, group: string, url: string) => {
      const trimmed = url.trim();
      pending.set(uid, { ...(pending.get(uid) ?? {}), [group]: trimmed });
      notifyPending();
      try {
        const saved = (latest.current?.items?.find((p) => p.uid === uid)?.latency_test_urls ?? {}) as Record<string, string>;
        await runMutation(
          () => cmds.patchProfile(uid, { latency_test_urls: { ...saved, [group]: trimmed } } as Partial<PrfItem>),
          { id: `patch-profile:${uid}`, revalidate: [["getProfiles"]] },
        );
        await cmds.syncTrayProxySelection().catch((e) => console.warn("Failed to refresh tray after saving latency test URL:", e));
      } finally {
        const mine = pending.get(uid);
        if (mine) {
          delete mine[group];
          if (Object.keys(mine).length === 0) pending.delete(uid);
        }
        notifyPending();
      }
    },
    [],
  );

  return { latencyTestUrls, saveLatencyTestUrl };
}

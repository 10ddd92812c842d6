// The latency-test URLs of the profiles as the proxies page reads and saves them. A URL being saved
// is shown at once, overlaid on the saved ones, until its save ends; old URLs are migrated into the
// profiles whenever the list changes.
import { useCallback, useEffect, useRef, useSyncExternalStore } from "react";

import * as cmds from "@/services/cmds";
import { runMutation } from "@/services/mutation";
import type { IProfiles, PrfItem } from "@/services/types";
import { migrateLatencyUrls } from "@/features/profiles/api/latency-urls";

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

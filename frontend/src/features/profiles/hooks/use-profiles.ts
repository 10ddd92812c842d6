// The profile list ("getProfiles") with its changes: `patchProfiles` keeps the cached list when the
// back end answers "valid", reads it again otherwise (but not while it answers "busy"), and
// `patchCurrent` changes the current profile. The per-group latency-test URLs come along.
import { useCallback } from "react";

import * as cmds from "@/services/cmds";
import { setCacheData, useCachedQuery } from "@/services/cache";
import { runMutation } from "@/services/mutation";
import type { IProfiles, PrfItem } from "@/services/types";
import { useLatencyTestUrls } from "@/features/profiles/hooks/use-latency-test-urls";

export function useProfiles() {
  const { data, error, isLoading, mutate } = useCachedQuery<IProfiles>({
    queryKey: ["getProfiles"],
    queryFn: cmds.getProfiles,
    staleTime: 500,
    retry: 3,
    retryDelay: 1000,
    refetchOnWindowFocus: false,
    refetchOnReconnect: false,
  });

  const patchProfiles = useCallback(
    async (patch: IProfiles) => {
      try {
        const { value } = await runMutation(() => cmds.patchProfilesConfig(patch), { id: "patch-profiles-config" });
        if (value?.status === "valid") {
          await setCacheData<IProfiles>(["getProfiles"], (cur) => ({ ...cur, ...patch }));
        } else if (value?.status !== "busy") {
          await mutate();
        }
        return value;
      } catch (e) {
        await mutate().catch(() => undefined);
        throw e;
      }
    },
    [mutate],
  );

  const current = data?.items?.find((p) => p.uid === data.current);

  const patchCurrent = useCallback(
    async (patch: Partial<PrfItem>) => {
      if (!current?.uid) return;
      const uid = current.uid;
      await runMutation(() => cmds.patchProfile(uid, patch), { id: `patch-profile:${uid}`, errorNotice: false });
      await mutate();
    },
    [current?.uid, mutate],
  );

  const { latencyTestUrls, saveLatencyTestUrl } = useLatencyTestUrls(data);

  return {
    profiles: data,
    current,
    latencyTestUrls,
    saveLatencyTestUrl,
    patchProfiles,
    patchCurrent,
    mutateProfiles: mutate,
    isLoading,
    error,
    isStale: data === undefined && !error && !isLoading,
  };
}

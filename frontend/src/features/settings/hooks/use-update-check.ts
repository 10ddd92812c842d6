// The update check as the window uses it: once a day while automatic checks are on (the setting
// `auto_check_update`), on demand through `checkUpdate`, with the time of the last check.
import { useCallback } from "react";

import { useCachedQuery } from "@/services/cache";
import { useZelto } from "@/services/zelto";
import { readLastCheck, runUpdateCheck } from "@/features/settings/api/update-check";

export function useUpdateCheck(enabled = true) {
  const { zelto } = useZelto();
  const { data, isLoading, mutate } = useCachedQuery({
    queryKey: ["checkUpdate"],
    queryFn: () => runUpdateCheck(),
    enabled: enabled && zelto?.auto_check_update !== false,
    retry: 2,
    staleTime: 3600000,
    refetchInterval: 86400000,
    refetchOnWindowFocus: false,
  });
  const { data: lastCheckUpdate } = useCachedQuery({
    queryKey: ["last_check_update"],
    queryFn: async () => readLastCheck(),
    refetchOnWindowFocus: false,
    refetchOnReconnect: false,
  });
  const checkUpdate = useCallback(async () => {
    const result = await runUpdateCheck();
    await mutate(result as any, false);
    return { data: result };
  }, [mutate]);
  return { updateInfo: data ?? null, checkUpdate, loading: isLoading, lastCheckUpdate: lastCheckUpdate ?? null };
}

// A local address the web view can load for a remote icon, or empty text until it is downloaded
// (and when the download fails). Each icon is fetched once per window.
import * as cmds from "@/services/cmds";
import { useCachedQuery } from "@/services/cache";
import { convertFileSrc, iconCacheName } from "@/features/profiles/api/icon-cache";

export function useIconCache({ icon, cacheKey, enabled = true }: { icon: string; cacheKey: string; enabled?: boolean }) {
  const { data } = useCachedQuery({
    queryKey: ["icon-cache", icon, cacheKey],
    queryFn: async () => {
      try {
        return convertFileSrc(await cmds.downloadIconCache(icon, iconCacheName(cacheKey, icon)));
      } catch {
        return "";
      }
    },
    enabled: enabled && icon.startsWith("http") && cacheKey !== "",
    staleTime: Infinity,
    retry: 2,
    refetchOnWindowFocus: false,
    refetchOnReconnect: false,
  });
  return data ?? "";
}

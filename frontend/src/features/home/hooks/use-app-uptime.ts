// How long the application has run, in milliseconds, read every 3 seconds; 0 until read.
import * as cmds from "@/services/cmds";
import { useCachedQuery } from "@/services/cache";

export function useAppUptime(): number {
  const { data } = useCachedQuery({
    queryKey: ["appUptime"],
    queryFn: cmds.getAppUptime,
    staleTime: 5000,
    refetchInterval: 3000,
    retry: 1,
    refetchOnWindowFocus: false,
    refetchOnReconnect: false,
  });
  return data ?? 0;
}

// The machine's network interfaces with their addresses, for the settings dialogs that pick one.
import * as cmds from "@/services/cmds";
import { useCachedQuery } from "@/services/cache";

export function useNetworkInterfacesInfo() {
  const { data, isLoading, error, mutate } = useCachedQuery<unknown[]>({
    queryKey: ["getNetworkInterfacesInfo"],
    queryFn: cmds.getNetworkInterfacesInfo,
    placeholderData: [],
    refetchOnWindowFocus: false,
    refetchOnReconnect: false,
  });
  return { networkInterfaces: data ?? [], loading: isLoading, error, mutate };
}

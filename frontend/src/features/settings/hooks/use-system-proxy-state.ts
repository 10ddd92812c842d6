// Whether the OS proxy points at this program (the fixed address, or the PAC address on the embedded
// server when `proxy_auto_config` is on), and the switch that turns it on and off. Toggles are
// coalesced by `createSystemProxyToggler`; after each round the OS's records are read again.
import { useCallback, useMemo, useRef } from "react";

import * as cmds from "@/services/cmds";
import * as mihomo from "@/services/mihomo";
import { clearCacheData, revalidateKey, useCachedQuery } from "@/services/cache";
import { useEffectiveMixedPort } from "@/services/core-config";
import { runMutation } from "@/services/mutation";
import { systemOptions } from "@/services/query-options";
import { useZelto } from "@/services/zelto";
import { createSystemProxyToggler } from "@/features/settings/api/system-proxy-toggler";

export function useSystemProxyState() {
  const { zelto, mutateZelto } = useZelto();
  const port = useEffectiveMixedPort();
  const { data: sysproxy } = useCachedQuery({ queryKey: ["getSystemProxy"], queryFn: cmds.getSysProxy, ...systemOptions });
  const { data: autoproxy } = useCachedQuery({
    queryKey: ["getAutotemProxy"],
    queryFn: cmds.getAutoProxy,
    refetchOnWindowFocus: true,
    refetchOnReconnect: true,
  });
  const { data: serverPort } = useCachedQuery({ queryKey: ["getEmbeddedServerPort"], queryFn: cmds.getEmbeddedServerPort });
  const host = zelto?.proxy_host || "127.0.0.1";
  const indicator = zelto?.proxy_auto_config
    ? !!autoproxy?.enable && autoproxy.url === `http://${host}:${serverPort}/commands/pac`
    : !!sysproxy?.enable && sysproxy.server === `${host}:${port}`;

  const zeltoRef = useRef(zelto);
  zeltoRef.current = zelto;
  const toggler = useMemo(
    () =>
      createSystemProxyToggler({
        apply: async (enable) => {
          await runMutation(() => cmds.patchZeltoConfig({ enable_system_proxy: enable }), {
            id: "toggle-system-proxy",
            errorNotice: false,
          });
        },
        afterOff: async () => {
          if (zeltoRef.current?.auto_close_connection)
            await runMutation(() => mihomo.closeAllConnections(), { id: "close-all-connections", errorNotice: false });
        },
        setOptimistic: (enable) => void mutateZelto((cur) => ({ ...cur, enable_system_proxy: enable })),
        current: () => zeltoRef.current?.enable_system_proxy,
        refresh: async () => {
          try {
            await revalidateKey(["getZeltoConfig"]);
            await Promise.all([revalidateKey(["getSystemProxy"]), revalidateKey(["getAutotemProxy"])]);
          } catch (e) {
            console.warn("[system-proxy] rereading the OS proxy after a toggle failed:", e);
            await clearCacheData(["getSystemProxy"]);
            await clearCacheData(["getAutotemProxy"]);
          }
        },
      }),
    [mutateZelto],
  );
  const invalidateProxyState = useCallback(
    () => Promise.all([revalidateKey(["getSystemProxy"]), revalidateKey(["getAutotemProxy"])]),
    [],
  );
  return { indicator, toggleSystemProxy: toggler, invalidateProxyState };
}

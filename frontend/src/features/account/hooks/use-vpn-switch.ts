// The VPN button of the account card and the user centre's logout: the VPN is on while the system
// proxy is on, or TUN mode is enabled and the service makes it available. Switching on follows the
// network card's tab ("system" or "tun"); switching off turns off whichever is on.
import { useCallback, useState } from "react";

import { showNotice } from "@/services/notice";
import { pendingServicePrompt } from "@/services/pending-service-prompt";
import { useLockFn } from "@/services/mutation";
import { useZelto } from "@/services/zelto";
import { useSystemProxyState, useSystemState } from "@/features/settings";

export const PROXY_TAB_KEY = "clash-zelto-proxy-active-tab";

export function useVpnSwitch() {
  const { zelto, mutateZelto, patchZelto } = useZelto();
  const { indicator, toggleSystemProxy } = useSystemProxyState();
  const { isTunModeAvailable, runState, isLoading } = useSystemState();
  const tunOn = zelto?.enable_tun_mode === true;
  const on = indicator || (tunOn && isTunModeAvailable);

  const setTun = useCallback(
    async (value: boolean) => {
      await mutateZelto((cur) => ({ ...cur, enable_tun_mode: value }));
      await patchZelto({ enable_tun_mode: value });
    },
    [mutateZelto, patchZelto],
  );

  /** Turns off the system proxy and TUN mode, whichever is on. */
  const switchOff = useCallback(async () => {
    if (indicator) await toggleSystemProxy(false);
    if (tunOn) await setTun(false);
  }, [indicator, tunOn, toggleSystemProxy, setTun]);

  // A press while the last one runs is ignored; the button says so (aria-busy) meanwhile.
  const [busy, setBusy] = useState(false);
  const press = useLockFn(async () => {
    setBusy(true);
    try {
      if (on) return await switchOff();
      const tab = localStorage.getItem(PROXY_TAB_KEY) ?? "system";
      if (tab === "tun") {
        if (!isTunModeAvailable) pendingServicePrompt.request({ reason: "tunNeedsService", restore: { enable_tun_mode: true } });
        else await setTun(true);
        return;
      }
      if (!isLoading && runState.mode === "NotRunning") {
        showNotice.error("settings.feedback.errors.sysproxy.coreNotReady");
        return;
      }
      await toggleSystemProxy(true);
    } catch (e) {
      showNotice.error(e);
    } finally {
      setBusy(false);
    }
  });

  return { on, busy, press, switchOff };
}

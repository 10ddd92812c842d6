// The system-proxy and TUN switch rows with their dialogs. A switch that cannot take effect is
// refused before anything is sent: the system proxy while the core is not running, TUN without
// the service (which opens the privilege prompt and saves the switch once the service runs).
import { useState } from "react";
import { IconButton, Tooltip } from "@mui/material";
import WarningAmberRoundedIcon from "@mui/icons-material/WarningAmberRounded";
import DeleteForeverRoundedIcon from "@mui/icons-material/DeleteForeverRounded";
import { useTranslation } from "react-i18next";

import { showNotice } from "@/services/notice";
import { pendingServicePrompt } from "@/services/pending-service-prompt";
import { useZelto } from "@/services/zelto";
import { useServiceUninstaller } from "@/features/settings/hooks/use-service-uninstaller";
import { useSystemProxyState } from "@/features/settings/hooks/use-system-proxy-state";
import { useSystemState } from "@/features/settings/hooks/use-system-state";
import { ProxyControlRow } from "@/features/settings/components/ProxyControlRow";
import { SysproxyDialog } from "@/features/settings/components/SysproxyDialog";
import { TunDialog } from "@/features/settings/components/TunDialog";

export type ProxyControlKind = "system" | "tun";

export function ProxyControlBlock({ kind, onError }: { kind: ProxyControlKind; onError?: (e: unknown) => void }) {
  const { t } = useTranslation();
  const [dialog, setDialog] = useState(false);
  const { zelto, mutateZelto, patchZelto } = useZelto();
  const { indicator, toggleSystemProxy } = useSystemProxyState();
  const { runState, isTunModeAvailable, isLoading } = useSystemState();
  const { uninstallServiceAndStartSidecar } = useServiceUninstaller();
  const fail = onError ?? ((e: unknown) => showNotice.error(e));

  if (kind === "system") {
    const toggle = async (value: boolean) => {
      if (value && !isLoading && runState.mode === "NotRunning") {
        showNotice.error("settings.feedback.errors.sysproxy.coreNotReady");
        return false;
      }
      await toggleSystemProxy(value);
      return true;
    };
    return (
      <>
        <ProxyControlRow
          testId="row-system-proxy"
          label={t("settings.sections.proxyControl.fields.systemProxy")}
          active={indicator}
          highlight={indicator}
          infoTitle={t("settings.sections.proxyControl.tooltips.systemProxy")}
          onInfo={() => setDialog(true)}
          onToggle={toggle}
          onError={fail}
        />
        <SysproxyDialog open={dialog} onClose={() => setDialog(false)} />
      </>
    );
  }

  const active = zelto?.enable_tun_mode === true && isTunModeAvailable;
  const toggle = async (value: boolean) => {
    if (value && !isTunModeAvailable) {
      pendingServicePrompt.request({ reason: "tunNeedsService", restore: { enable_tun_mode: true } });
      return false;
    }
    const previous = zelto?.enable_tun_mode;
    await mutateZelto((cur) => ({ ...cur, enable_tun_mode: value }));
    try {
      await patchZelto({ enable_tun_mode: value });
    } catch (e) {
      await mutateZelto((cur) => ({ ...cur, enable_tun_mode: previous }));
      throw e;
    }
    return true;
  };
  const extras = (
    <>
      {!isTunModeAvailable && (
        <Tooltip title={t("settings.sections.proxyControl.tooltips.tunUnavailable")}>
          <WarningAmberRoundedIcon sx={{ color: "warning.main", fontSize: 18, ml: 0.5 }} data-testid="tun-unavailable" />
        </Tooltip>
      )}
      {runState.serviceUsable && (
        <Tooltip title={t("settings.sections.proxyControl.actions.uninstallService")}>
          <IconButton
            size="small"
            color="error"
            aria-label={t("settings.sections.proxyControl.actions.uninstallService")}
            onClick={() => uninstallServiceAndStartSidecar().catch((e) => showNotice.error(e))}
          >
            <DeleteForeverRoundedIcon fontSize="small" />
          </IconButton>
        </Tooltip>
      )}
    </>
  );
  return (
    <>
      <ProxyControlRow
        testId="row-tun"
        label={t("settings.sections.proxyControl.fields.tunMode")}
        active={active}
        highlight={active}
        infoTitle={t("settings.sections.proxyControl.tooltips.tunMode")}
        onInfo={() => setDialog(true)}
        extras={extras}
        onToggle={toggle}
        onError={fail}
      />
      <TunDialog open={dialog} onClose={() => setDialog(false)} />
    </>
  );
}

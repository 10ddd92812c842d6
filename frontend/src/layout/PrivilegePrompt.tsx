// The privilege prompt: asks to install (or reinstall) the system service and restart the core
// when a setting needs the service. Its request comes from `pendingServicePrompt` or, failing that,
// from the first pending failure of the two system-proxy codes that the user has not put off.
// Once the core runs through the service, the setting that needed it (`restore`) is saved.
import { useState } from "react";
import { Alert, Box, LinearProgress, Typography } from "@mui/material";
import { useTranslation } from "react-i18next";

import { BaseDialog } from "@/components/base";
import { useAppStoreActions } from "@/services/app-store";
import * as cmds from "@/services/cmds";
import { runMutation, useLockFn } from "@/services/mutation";
import { showNotice } from "@/services/notice";
import { pendingServicePrompt, usePendingServicePrompt, type ServicePromptReason, type ServicePromptRequest } from "@/services/pending-service-prompt";
import type { IZelto, PendingFailure } from "@/services/types";

type PromptAction = "installAndRestart" | "reinstallAndRestart" | "restartOnly";
type Phase = "idle" | "installing" | "restarting" | "applying";

const REASONS: Record<ServicePromptReason, { title: string; message: string; action: PromptAction }> = {
  sysproxyRefused: { title: "layout.components.sysproxyPrivilege.title", message: "layout.components.sysproxyPrivilege.message", action: "installAndRestart" },
  sysproxySidecarReady: {
    title: "layout.components.sysproxyPrivilege.title",
    message: "layout.components.sysproxyPrivilege.serviceReadyMessage",
    action: "restartOnly",
  },
  tunNeedsService: { title: "layout.components.sysproxyPrivilege.tunTitle", message: "layout.components.sysproxyPrivilege.tunMessage", action: "installAndRestart" },
  serviceLocationRefused: {
    title: "layout.components.serviceMigration.repair",
    message: "layout.components.serviceMigration.locationRefusedMessage",
    action: "reinstallAndRestart",
  },
  serviceNotAutoStarted: {
    title: "layout.components.serviceMigration.repair",
    message: "layout.components.serviceMigration.notAutoStartedMessage",
    action: "reinstallAndRestart",
  },
};

const CONFIRM_LABELS: Record<PromptAction, string> = {
  reinstallAndRestart: "layout.components.serviceMigration.reinstall",
  installAndRestart: "settings.sections.proxyControl.actions.installService",
  restartOnly: "settings.sections.proxyControl.actions.switchToServiceMode",
};

/** The request a failure stands for: its reason by code, the setting to restore by operation. */
export function failureRequest(failure: PendingFailure): ServicePromptRequest {
  const reason: ServicePromptReason = failure.code === "SYSPROXY_SIDECAR_WHILE_SERVICE_READY" ? "sysproxySidecarReady" : "sysproxyRefused";
  const restore: Partial<IZelto> | undefined =
    failure.operation === "systemProxyEnable"
      ? { enable_system_proxy: true }
      : failure.operation === "systemProxyDisable"
        ? { enable_system_proxy: false }
        : undefined;
  return restore ? { reason, restore } : { reason };
}

// The window counts as Windows unless the web view is the macOS one, as for the layout's class.
const onWindows = () => typeof navigator === "undefined" || !navigator.userAgent.includes("Mac OS X");

export function PrivilegePrompt({ failure }: { failure: PendingFailure | null }) {
  const { t } = useTranslation();
  const { readRunState } = useAppStoreActions();
  const slot = usePendingServicePrompt();
  const [dismissedSequence, setDismissedSequence] = useState(-Infinity);
  const [phase, setPhase] = useState<Phase>("idle");

  const offered = failure && failure.sequence > dismissedSequence ? failure : null;
  const request = slot ?? (offered ? failureRequest(offered) : null);
  // A request without a (known) reason counts as a refused system proxy.
  const reason: ServicePromptReason = request?.reason && request.reason in REASONS ? request.reason : "sysproxyRefused";
  const { title, message, action } = REASONS[reason];
  const busy = phase !== "idle";

  const cancel = () => {
    pendingServicePrompt.clear();
    if (failure) setDismissedSequence((d) => Math.max(d, failure.sequence));
  };

  const confirm = useLockFn(async () => {
    if (!request) return;
    try {
      let answer: { status: string; reason?: string } | null | undefined;
      if (action === "reinstallAndRestart") {
        setPhase("installing");
        answer = (await runMutation(cmds.reinstallService, { id: "reinstall-service", errorNotice: false })).value;
      } else if (action === "installAndRestart") {
        setPhase("installing");
        answer = (await runMutation(cmds.installService, { id: "install-service", errorNotice: false })).value;
      }
      if (answer?.status === "sidecar") {
        showNotice.warning("settings.feedback.notifications.clashService.permissionFallback", { reason: answer.reason ?? "" }, 0);
        cancel();
        return;
      }
      setPhase("restarting");
      await runMutation(cmds.restartCore, { id: "restart-core", errorNotice: false });
      const state = await readRunState();
      const adminSidecar =
        action !== "reinstallAndRestart" &&
        onWindows() &&
        state?.mode === "Sidecar" &&
        state.isAdmin &&
        state.sidecarAllowed &&
        state.service === "unavailable";
      if (state?.mode === "Service" || adminSidecar) {
        const restore = request.restore;
        if (restore) {
          setPhase("applying");
          await runMutation(() => cmds.patchZeltoConfig(restore), {
            id: "sysproxy-privilege-restore",
            errorNotice: false,
            revalidate: [["getZeltoConfig"]],
          });
        }
        if (!adminSidecar) {
          showNotice.success(
            action === "reinstallAndRestart"
              ? "layout.components.serviceMigration.success"
              : restore
                ? "settings.sections.proxyControl.messages.installedProxyRestored"
                : "settings.sections.proxyControl.messages.installedCheckProxy",
          );
        }
        cancel();
      } else {
        showNotice.error("settings.sections.proxyControl.messages.installedCoreNotOnService");
      }
    } catch (e) {
      showNotice.error(e);
    } finally {
      setPhase("idle");
    }
  });

  return (
    <BaseDialog
      open={request !== null}
      title={t(title)}
      okBtn={t(CONFIRM_LABELS[action])}
      cancelBtn={t("layout.components.sysproxyPrivilege.later")}
      disableCancel={busy}
      loading={busy}
      onOk={() => void confirm()}
      onCancel={cancel}
      onClose={() => !busy && cancel()}
    >
      {busy ? (
        <Alert severity="info" data-prompt="privilege">
          <Box sx={{ minWidth: 240 }}>
            <Typography variant="body2">{t(`layout.components.sysproxyPrivilege.${phase}`)}</Typography>
            <LinearProgress sx={{ mt: 1 }} />
          </Box>
        </Alert>
      ) : (
        <Alert severity="warning" data-prompt="privilege">
          <Typography variant="body2">{t(message)}</Typography>
          {reason === "sysproxyRefused" && (
            <Typography variant="body2" sx={{ mt: 1, color: "text.secondary" }}>
              {t("layout.components.sysproxyPrivilege.alternative")}
            </Typography>
          )}
        </Alert>
      )}
    </BaseDialog>
  );
}

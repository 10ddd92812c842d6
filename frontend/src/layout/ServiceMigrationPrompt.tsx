// The service migration prompt: opens by itself while the run state says the system service needs
// attention (an older service, one that is unavailable or missing while the core cannot run
// without it) and offers the fitting action: install, repair or reinstall, then a core restart. A
// running or failed action holds it open; where the core could run without the service, the user
// may continue in Sidecar mode instead.
import { useState } from "react";
import { Alert } from "@mui/material";
import { useTranslation } from "react-i18next";

import { BaseDialog } from "@/components/base";
import { useAppStoreActions, useRunState } from "@/services/app-store";
import * as cmds from "@/services/cmds";
import { runMutation, useLockFn } from "@/services/mutation";
import { errorText, showNotice } from "@/services/notice";
import type { RuntimeState } from "@/services/types";

export type MigrationAction = "install" | "repair" | "reinstall";

export function migrationAction(state: RuntimeState | null, refreshFailed: boolean): MigrationAction {
  if (state?.pendingAction === "install") return "install";
  if (refreshFailed || state?.service === "unavailable") return "repair";
  if (state?.service === "notInstalled") return "install";
  return "reinstall";
}

/** Whether the core could still run without the service, so Sidecar mode may be chosen instead. */
export function sidecarChoiceOffered(state: RuntimeState | null, checking: boolean, refreshFailed: boolean): boolean {
  if (checking || !state || refreshFailed) return false;
  if (state.pendingAction === "install") return state.mode === "NotRunning" || state.mode === "Sidecar";
  return (
    !state.pendingAction &&
    !state.sidecarAllowed &&
    state.mode === "NotRunning" &&
    ["notInstalled", "versionMismatch", "unavailable"].includes(state.service)
  );
}

const COMMANDS: Record<MigrationAction, { id: string; run: () => Promise<{ status: string; reason?: string } | null | undefined> }> = {
  install: { id: "install-service", run: cmds.installService },
  repair: { id: "repair-service", run: cmds.repairService },
  reinstall: { id: "reinstall-service", run: cmds.reinstallService },
};

const CONFIRM_LABELS: Record<MigrationAction, string> = {
  install: "settings.sections.proxyControl.actions.installService",
  repair: "layout.components.serviceMigration.repair",
  reinstall: "layout.components.serviceMigration.reinstall",
};

export function ServiceMigrationPrompt() {
  const { t } = useTranslation();
  const runState = useRunState();
  const { readRunState } = useAppStoreActions();
  const [busy, setBusy] = useState(false);
  const [refreshFailed, setRefreshFailed] = useState(false);
  const [heldOpen, setHeldOpen] = useState(false);

  const needsAttention = refreshFailed || !!runState?.serviceNeedsAttention;
  const action = migrationAction(runState, refreshFailed);
  const open = busy || heldOpen || needsAttention;
  const checking = busy || !runState || runState.opInFlight || runState.service === "unknown";
  const message =
    checking || !needsAttention
      ? "layout.components.serviceMigration.checkingMessage"
      : action === "reinstall"
        ? "layout.components.serviceMigration.message"
        : "layout.components.serviceMigration.unavailableMessage";
  const offerSidecar = sidecarChoiceOffered(runState, checking, refreshFailed);

  // Reads the run state again; a failure keeps the prompt open and switches it to repair.
  const reread = async (): Promise<RuntimeState | null> => {
    try {
      const state = await readRunState();
      setRefreshFailed(false);
      return state;
    } catch (e) {
      setRefreshFailed(true);
      showNotice.error("layout.components.serviceMigration.errors.stateRefreshFailed", { error: errorText(e) });
      return null;
    }
  };

  const confirm = useLockFn(async () => {
    setBusy(true);
    setHeldOpen(true);
    try {
      const command = COMMANDS[action];
      let answered = false;
      let answer: { status: string; reason?: string } | null | undefined;
      try {
        answer = (await runMutation(command.run, { id: command.id, errorNotice: false })).value;
        answered = true;
      } catch (e) {
        showNotice.error("layout.components.serviceMigration.errors.actionFailed", { error: errorText(e) });
      }
      const state = await reread();
      if (!answered || !state) return;
      if (answer?.status === "sidecar") {
        setHeldOpen(false);
        showNotice.warning("settings.feedback.notifications.clashService.permissionFallback", { reason: answer.reason ?? "" }, 0);
        return;
      }
      let restarted = true;
      try {
        await runMutation(cmds.restartCore, { id: "restart-core", errorNotice: false });
      } catch (e) {
        restarted = false;
        showNotice.error("layout.components.serviceMigration.errors.restartFailed", { error: errorText(e) });
      }
      const after = await reread();
      if (restarted && after) {
        setHeldOpen(false);
        showNotice.success("layout.components.serviceMigration.success");
      }
    } finally {
      setBusy(false);
    }
  });

  const continueWithSidecar = useLockFn(async () => {
    setBusy(true);
    setHeldOpen(true);
    try {
      let failure: unknown = null;
      try {
        await runMutation(cmds.continueWithSidecar, { id: "continue-with-sidecar", errorNotice: false });
      } catch (e) {
        failure = e ?? "";
      }
      const state = await reread();
      if (failure !== null) showNotice.error("layout.components.serviceMigration.errors.sidecarFailed", { error: errorText(failure) });
      else if (state) setHeldOpen(false);
    } finally {
      setBusy(false);
    }
  });

  return (
    <BaseDialog
      open={open}
      title={t("layout.components.serviceMigration.title")}
      okBtn={t(CONFIRM_LABELS[action])}
      cancelBtn={t("layout.components.serviceMigration.continueSidecar")}
      disableOk={checking && !busy}
      disableCancel={!offerSidecar}
      loading={busy}
      onOk={() => void confirm()}
      onCancel={() => void continueWithSidecar()}
      onClose={() => undefined}
    >
      <Alert severity="warning" data-prompt="service-migration">
        {t(message)}
      </Alert>
    </BaseDialog>
  );
}

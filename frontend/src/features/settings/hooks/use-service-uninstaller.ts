// Uninstalling the service and going back to the core as a child process: the notices of both
// steps, then the run state read again whatever happened, and the first failure thrown.
import { useCallback } from "react";

import * as cmds from "@/services/cmds";
import { useAppStoreActions } from "@/services/app-store";
import { runMutation } from "@/services/mutation";
import { showNotice } from "@/services/notice";

export function useServiceUninstaller() {
  const { readRunState } = useAppStoreActions();
  const uninstallServiceAndStartSidecar = useCallback(async () => {
    showNotice.info("settings.statuses.clashService.uninstalling");
    let failure: unknown = null;
    try {
      await runMutation(() => cmds.uninstallService(), { id: "uninstall-service", errorNotice: false });
      showNotice.success("settings.feedback.notifications.clashService.uninstallSuccess");
    } catch (e) {
      failure = e;
    }
    try {
      await readRunState();
    } catch (e) {
      if (failure === null) failure = e;
    }
    if (failure !== null) throw failure;
  }, [readRunState]);
  return { uninstallServiceAndStartSidecar };
}

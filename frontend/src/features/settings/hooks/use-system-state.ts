// The run state of the app store (running mode, administrator rights, TUN capability, service
// attention) in the shape the settings rows and the home page read.
import { useAppStoreActions, useRunState, DEFAULT_RUN_STATE } from "@/services/app-store";

export function useSystemState() {
  const stored = useRunState();
  const { readRunState } = useAppStoreActions();
  const runState = stored ?? DEFAULT_RUN_STATE;
  const runningMode = runState.mode;
  return {
    runState,
    runningMode,
    isAdminMode: runState.isAdmin,
    isSidecarMode: runningMode === "Sidecar",
    isServiceMode: runningMode === "Service",
    isTunModeAvailable: runState.tunCapable,
    serviceNeedsAttention: runState.serviceNeedsAttention,
    mutateSystemState: readRunState,
    isLoading: stored === null,
  };
}

// The settings feature as other folders use it: the settings page (loaded on first use), the
// system-proxy and TUN block (the home page's network card shows it too), the dialogs' opener
// interface, the system-proxy switch, the run state, the update check, the network interfaces and
// the service uninstaller.
export { appVersion, type UpdateInfo } from "@/features/settings/api/update-check";
export {
  SettingsDialogsContext, UNAVAILABLE_SETTINGS_DIALOGS, useSettingsDialogs, type SettingsDialogs,
} from "@/features/settings/api/settings-dialogs";
export { GuardedControl, type GuardedControlProps } from "@/features/settings/components/GuardedControl";
export { ProxyControlBlock, type ProxyControlKind } from "@/features/settings/components/ProxyControlBlock";
export const loadSettingsPage = () => import("@/features/settings/components/SettingsPage").then((m) => m.SettingsPage);
export { SettingsDialog, type SettingsDialogProps } from "@/features/settings/components/SettingsDialog";
export { SettingsRow, SettingsSection, TooltipIcon } from "@/features/settings/components/SettingsSection";
export { useFillOnOpen } from "@/features/settings/hooks/use-fill-on-open";
export { useNetworkInterfacesInfo } from "@/features/settings/hooks/use-network-interfaces-info";
export { useServiceUninstaller } from "@/features/settings/hooks/use-service-uninstaller";
export { useSystemProxyState } from "@/features/settings/hooks/use-system-proxy-state";
export { useSystemState } from "@/features/settings/hooks/use-system-state";
export { useUpdateCheck } from "@/features/settings/hooks/use-update-check";

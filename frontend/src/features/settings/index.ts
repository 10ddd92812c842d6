// The settings feature as other folders use it: the system-proxy switch, the run state, the update
// check, the network interfaces and the service uninstaller (the home page, the account section and
// the navigation menu read these too).
export { appVersion, type UpdateInfo } from "@/features/settings/api/update-check";
export { useNetworkInterfacesInfo } from "@/features/settings/hooks/use-network-interfaces-info";
export { useServiceUninstaller } from "@/features/settings/hooks/use-service-uninstaller";
export { useSystemProxyState } from "@/features/settings/hooks/use-system-proxy-state";
export { useSystemState } from "@/features/settings/hooks/use-system-state";
export { useUpdateCheck } from "@/features/settings/hooks/use-update-check";

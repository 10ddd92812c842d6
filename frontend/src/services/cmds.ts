// One asynchronous wrapper per back-end command, named by the camelCase form of the command name,
// with the command's exact argument keys. Pages import these; they never build command names.
import dayjs from "dayjs";

import { Channel, invoke, invokeAcrossRestart } from "@/services/ipc";
import { showNotice } from "@/services/notice";
import { leanProxyView } from "@/services/proxy-view-lean";
import type {
  AutoProxy, ClashInfo, ConfigUpdateOutcome, IProfiles, IZelto, LogEntry, PendingFailure, PrfItem, PrfOption,
  ProxyView, RuntimeState, SidecarFailureSnapshot, SysProxy, UnlockItem,
} from "@/services/types";

const isValid = (outcome: unknown) => (outcome as { status?: string } | null)?.status === "valid";

// Profiles
export const getProfiles = () => invoke<IProfiles>("get_profiles");
export const enhanceProfiles = async () => isValid(await invoke("enhance_profiles"));
export const patchProfilesConfig = (profiles: IProfiles) => invoke<ConfigUpdateOutcome>("patch_profiles_config", { profiles });
export const createProfile = (item: Partial<PrfItem>, fileData: string | null = null) =>
  invoke<void>("create_profile", { item, fileData });
export const viewProfile = (index: string) => invoke<void>("view_profile", { index });
export const readProfileFile = (index: string) => invoke<string>("read_profile_file", { index });
export const saveProfileFile = async (index: string, fileData: string) =>
  isValid(await invoke("save_profile_file", { index, fileData }));
export const importProfile = (url: string, option?: PrfOption) =>
  invoke<void>("import_profile", { url, option: option ?? { with_proxy: true } });
export const reorderProfile = (activeId: string, overId: string) => invoke<void>("reorder_profile", { activeId, overId });
export const updateProfile = (index: string, option?: PrfOption) =>
  invoke<void>("update_profile", option === undefined ? { index } : { index, option });
export const deleteProfile = (index: string) => invoke<void>("delete_profile", { index });
export const patchProfile = (index: string, profile: Partial<PrfItem>) => invoke<void>("patch_profile", { index, profile });
export const getNextUpdateTime = (uid: string) => invoke<number | null>("get_next_update_time", { uid });
export const getRuntimeLogs = () => invoke<Record<string, [string, string][]>>("get_runtime_logs");

// Core configuration, mode and proxies
export const getClashInfo = () => invoke<ClashInfo>("get_clash_info");
export const getClashMode = () => invoke<string>("get_clash_mode");
export const getRuntimeConfig = () => invoke<Record<string, unknown>>("get_runtime_config");
export const getRuntimeYaml = () => invoke<string>("get_runtime_yaml");
export const patchClashConfig = (payload: Record<string, unknown>) => invoke<void>("patch_clash_config", { payload });
export const patchClashMode = (payload: string) => invoke<void>("patch_clash_mode", { payload });

const STRUCTURED_LOG = /time="(.+?)"\s+level=(.+?)\s+msg="(.+?)"/;
const LOOSE_LOG = /(.+?)\s+(.+?)\s+(.+)/;

export function parseClashLogs(lines: string[]): LogEntry[] {
  const out: LogEntry[] = [];
  for (const line of lines) {
    const s = STRUCTURED_LOG.exec(line);
    if (s) {
      out.push({ time: dayjs(s[1]).format("MM-DD HH:mm:ss"), type: s[2], payload: s[3] });
      continue;
    }
    const l = LOOSE_LOG.exec(line);
    if (l) out.push({ time: l[1], type: l[2], payload: l[3] });
  }
  return out;
}
export const getClashLogs = async () => parseClashLogs(await invoke<string[]>("get_clash_logs"));

export async function getProxyView(): Promise<ProxyView> {
  const view = await invoke<ProxyView>("get_proxy_view");
  if (!view || view.schemaVersion !== 1) throw `Unsupported proxy view schema: ${view?.schemaVersion}`;
  return leanProxyView(view);
}
export const syncTrayProxySelection = () => invoke<void>("sync_tray_proxy_selection");
export const recordSelectedNode = (groupName: string, node: string) => invoke<void>("record_selected_node", { groupName, node });
export const forgetSelectedNode = (groupName: string) => invoke<void>("forget_selected_node", { groupName });
export const copyClashEnv = () => invoke<void>("copy_clash_env");

// Settings and DNS
export const getZeltoConfig = () => invoke<IZelto>("get_zelto_config");
export const patchZeltoConfig = (payload: Partial<IZelto>) => invoke<void>("patch_zelto_config", { payload });
export const setDnsOverride = (profileUid: string, enabled: boolean, confirmation?: unknown) =>
  invoke<{ status: string; source?: unknown }>(
    "set_dns_override",
    confirmation === undefined ? { profileUid, enabled } : { profileUid, enabled, confirmation },
  );
export const getDnsConfigContent = () => invoke<string>("get_dns_config_content");
export const saveDnsConfig = (dnsConfig: Record<string, unknown>) => invoke<void>("save_dns_config", { dnsConfig });
export const validateDnsConfig = () => invoke<{ status: string; message?: string }>("validate_dns_config");
export const applyDnsConfig = (apply: boolean) => invoke<void>("apply_dns_config", { apply });

// Pending notices and run state
export const takeDnsOverrideNotice = () => invoke<boolean>("take_dns_override_notice");
export const takeWebdavAccountNotice = () => invoke<boolean>("take_webdav_account_notice");
export const takeServiceFallbackNotice = () =>
  invoke<{ kind: string; reason?: string } | null>("take_service_fallback_notice");
export const getCoreStartupError = () => invoke<{ kind: string; detail: string } | null>("get_core_startup_error");
export const takeServiceRepairNotice = () => invoke<boolean>("take_service_repair_notice");
export const takeServiceOwnerNotice = () => invoke<string | null>("take_service_owner_notice");
export const takeDiscardedKeysNotice = () => invoke<string[] | null>("take_discarded_keys_notice");
export const getRuntimeState = () => invoke<RuntimeState>("get_runtime_state");
export const getPendingFailures = () => invoke<PendingFailure[]>("get_pending_failures");
export const getSidecarFailure = () => invoke<SidecarFailureSnapshot>("get_sidecar_failure");
export const getAppUptime = () => invoke<number>("get_app_uptime");

// System proxy, network and listeners
export const getSysProxy = () => invoke<SysProxy>("get_sys_proxy");
export async function getAutoProxy(): Promise<AutoProxy> {
  try {
    return await invoke<AutoProxy>("get_auto_proxy");
  } catch (error) {
    console.error("Failed to read the automatic proxy:", error);
    return { enable: false, url: "" };
  }
}
export const getEmbeddedServerPort = () => invoke<number>("get_embedded_server_port");
export const getNetworkInterfaces = () => invoke<string[]>("get_network_interfaces");
export const getSystemHostname = () => invoke<string>("get_system_hostname");
export const getNetworkInterfacesInfo = () => invoke<unknown[]>("get_network_interfaces_info");
export const probeListener = (request: { address: string; transports: string[] }) =>
  invoke<{ status: string; port?: number; message?: string }>("probe_listener", { request });
export const saveProxyPorts = (settings: Record<string, unknown>) =>
  invoke<{ status: string; port?: number }>("save_proxy_ports", { settings });
export async function invokeUwpTool(): Promise<void> {
  try {
    await invoke<void>("invoke_uwp_tool");
  } catch (error) {
    showNotice.error(error, 1500);
  }
}

// Core and service management
export const changeClashCore = (clashCore: string) => invoke<unknown>("change_clash_core", { clashCore });
export const restartCore = () => invoke<void>("restart_core");
export const upgradeClashCore = (force = false) =>
  invoke<{ upgraded: boolean; from: string; to: string }>("upgrade_clash_core", { force });
export const installService = () => invoke<{ status: string; reason?: string }>("install_service");
export const uninstallService = () => invoke<{ status: string; reason?: string }>("uninstall_service");
export const reinstallService = () => invoke<{ status: string; reason?: string }>("reinstall_service");
export const repairService = () => invoke<{ status: string; reason?: string }>("repair_service");
export const continueWithSidecar = () => invoke<void>("continue_with_sidecar");
export async function syncRuntimeProviders(): Promise<void> {
  try {
    await invoke<void>("sync_runtime_providers");
  } catch (error) {
    console.warn("failed to queue the provider cache sync", error);
  }
}

// Application
export const restartApp = () => invokeAcrossRestart<void>("restart_app");
export const exitApp = () => invoke<void>("exit_app");
export const openDevtools = () => invoke<void>("open_devtools");
export const entryLightweightMode = () => invoke<void>("entry_lightweight_mode");
export function installUpdate(version: string, onEvent: (event: unknown) => void): Promise<boolean> {
  const channel = new Channel(onEvent);
  return invokeAcrossRestart<boolean>("install_update", { version, onEvent: channel });
}
export const cancelUpdateDownload = () => invoke<void>("cancel_update_download");
export const getAppDir = () => invoke<string>("get_app_dir");
async function noticeOnFailure(command: string) {
  try {
    await invoke<void>(command);
  } catch (error) {
    showNotice.error(error);
  }
}
export const openAppDir = () => noticeOnFailure("open_app_dir");
export const openCoreDir = () => noticeOnFailure("open_core_dir");
export const openLogsDir = () => noticeOnFailure("open_logs_dir");
export const exportDiagnosticInfo = () => invoke<void>("export_diagnostic_info");
export const getSystemInfo = () => invoke<unknown>("get_system_info");
export async function copyIconFile(path: string, name: "common" | "sysproxy" | "tun"): Promise<void> {
  const key = `icon_${name}_update_time`;
  let previous_t = "";
  try {
    previous_t = localStorage.getItem(key) ?? "";
  } catch {
    /* storage blocked */
  }
  const current_t = String(Date.now());
  try {
    localStorage.setItem(key, current_t);
  } catch {
    /* storage blocked */
  }
  await invoke<void>("copy_icon_file", { path, iconInfo: { name, previous_t, current_t } });
}
export const downloadIconCache = (url: string, name: string) => invoke<string>("download_icon_cache", { url, name });

// Backups
export const createLocalBackup = () => invoke<void>("create_local_backup");
export const createWebdavBackup = () => invoke<void>("create_webdav_backup");
export const listLocalBackup = () => invoke<Record<string, unknown>[]>("list_local_backup");
export async function listWebdavBackup(): Promise<Record<string, unknown>[]> {
  const list = await invoke<{ href: string; [k: string]: unknown }[]>("list_webdav_backup");
  return list.map((item) => ({ ...item, filename: item.href.slice(item.href.lastIndexOf("/") + 1) }));
}
export const deleteLocalBackup = (filename: string) => invoke<void>("delete_local_backup", { filename });
export const deleteWebdavBackup = (filename: string) => invoke<void>("delete_webdav_backup", { filename });
export const restoreLocalBackup = (filename: string) => invokeAcrossRestart<void>("restore_local_backup", { filename });
export const restoreWebdavBackup = (filename: string) => invokeAcrossRestart<void>("restore_webdav_backup", { filename });
export const importLocalBackup = (source: string) => invoke<void>("import_local_backup", { source });
export const exportLocalBackup = (filename: string, destination: string) =>
  invoke<void>("export_local_backup", { filename, destination });
export const saveWebdavConfig = (url: string, username: string, password: string) =>
  invoke<void>("save_webdav_config", { url, username, password });

// Unlock checks
export const getUnlockItems = () => invoke<UnlockItem[]>("get_unlock_items");
export function checkMediaUnlock(onComplete: (item: UnlockItem) => void): Promise<UnlockItem[]> {
  return invoke<UnlockItem[]>("check_media_unlock", { onComplete: new Channel(onComplete) });
}
export const checkMediaUnlockItem = (name: string) => invoke<UnlockItem>("check_media_unlock_item", { name });

// Shell operations
export async function openWebUrl(url: string): Promise<void> {
  let parsed: URL;
  try {
    parsed = new URL(url.trim());
  } catch {
    throw new Error("Only HTTP and HTTPS URLs are allowed");
  }
  if (parsed.protocol !== "http:" && parsed.protocol !== "https:") throw new Error("Only HTTP and HTTPS URLs are allowed");
  await invoke<void>("plugin:opener|open_url", { url: parsed.toString() });
}
export const writeClipboardText = (text: string, label?: string) =>
  invoke<void>("plugin:clipboard-manager|write_text", label === undefined ? { text } : { text, label });
export const readClipboardText = () => invoke<string>("plugin:clipboard-manager|read_text");

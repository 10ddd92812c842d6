// Hooks over the keyed cache: settings, profiles, core configuration, system proxy, run state,
// uptime, update check and icon cache. Reads go through `useCachedQuery` under the cache key named
// after the command that fills it; changes go through `runMutation`.
import { useCallback, useMemo, useRef } from "react";

import * as cmds from "@/services/cmds";
import * as mihomo from "@/services/mihomo";
import { clearCacheData, revalidateKey, setCacheData, useCachedQuery, type CachedQueryOptions } from "@/services/cache";
import { invoke } from "@/services/ipc";
import { runMutation, useLockFn } from "@/services/mutation";
import { showNotice } from "@/services/notice";
import i18n from "@/services/i18n";
import { useAppStoreActions, useRunState, DEFAULT_RUN_STATE } from "@/services/app-store";
import type { IProfiles, IZelto, PrfItem } from "@/services/types";
import { useLatencyTestUrls } from "@/services/latency-urls";

export const APP_VERSION = "2.0.2";

export const coreOptions = {
  refetchOnWindowFocus: false,
  refetchOnReconnect: false,
  staleTime: 1500,
  retry: 3,
  retryDelay: (attempt: number) => Math.min(200 * 2 ** attempt, 3000),
} satisfies Partial<CachedQueryOptions<unknown>>;

export const systemOptions = {
  refetchOnWindowFocus: false,
  refetchOnReconnect: false,
  staleTime: 5000,
  retry: 2,
} satisfies Partial<CachedQueryOptions<unknown>>;

// --- settings ------------------------------------------------------------------------------------

let zeltoSnapshot: IZelto | undefined;
export const setZeltoSnapshot = (value: IZelto | undefined) => (zeltoSnapshot = value);
export const getZeltoSnapshot = () => zeltoSnapshot;

export function useZelto() {
  const { data, mutate } = useCachedQuery<IZelto>({
    queryKey: ["getZeltoConfig"],
    queryFn: cmds.getZeltoConfig,
    staleTime: 5000,
    initialData: zeltoSnapshot,
    revalidateOnMount: zeltoSnapshot === undefined,
  });
  const mutateZelto = useCallback(
    (value?: IZelto | ((current: IZelto | undefined) => IZelto | undefined)) =>
      value === undefined ? mutate() : setCacheData<IZelto>(["getZeltoConfig"], value),
    [mutate],
  );
  const patchZelto = useCallback(
    (patch: Partial<IZelto>) =>
      runMutation(() => cmds.patchZeltoConfig(patch), {
        id: "patch-zelto-config",
        revalidate: [["getZeltoConfig"]],
        errorNotice: false,
      }),
    [],
  );
  return { zelto: data, mutateZelto, patchZelto };
}

// --- profiles ------------------------------------------------------------------------------------

export function useProfiles() {
  const { data, error, isLoading, mutate } = useCachedQuery<IProfiles>({
    queryKey: ["getProfiles"],
    queryFn: cmds.getProfiles,
    staleTime: 500,
    retry: 3,
    retryDelay: 1000,
    refetchOnWindowFocus: false,
    refetchOnReconnect: false,
  });

  const patchProfiles = useCallback(
    async (patch: IProfiles) => {
      try {
        const { value } = await runMutation(() => cmds.patchProfilesConfig(patch), { id: "patch-profiles-config" });
        if (value?.status === "valid") {
          await setCacheData<IProfiles>(["getProfiles"], (cur) => ({ ...cur, ...patch }));
        } else if (value?.status !== "busy") {
          await mutate();
        }
        return value;
      } catch (e) {
        await mutate().catch(() => undefined);
        throw e;
      }
    },
    [mutate],
  );

  const current = data?.items?.find((p) => p.uid === data.current);

  const patchCurrent = useCallback(
    async (patch: Partial<PrfItem>) => {
      if (!current?.uid) return;
      const uid = current.uid;
      await runMutation(() => cmds.patchProfile(uid, patch), { id: `patch-profile:${uid}`, errorNotice: false });
      await mutate();
    },
    [current?.uid, mutate],
  );

  const { latencyTestUrls, saveLatencyTestUrl } = useLatencyTestUrls(data);

  return {
    profiles: data,
    current,
    latencyTestUrls,
    saveLatencyTestUrl,
    patchProfiles,
    patchCurrent,
    mutateProfiles: mutate,
    isLoading,
    error,
    isStale: data === undefined && !error && !isLoading,
  };
}

// --- core ----------------------------------------------------------------------------------------

export function useClash() {
  const { data: clash, mutate: mutateRuntime } = useCachedQuery({ queryKey: ["getRuntimeConfig"], queryFn: cmds.getRuntimeConfig });
  const { data: versionData, mutate: mutateVersion } = useCachedQuery({ queryKey: ["getVersion"], queryFn: mihomo.getVersion });
  const mutateClash = useCallback(
    async (next?: Record<string, unknown>, refetch = true) => {
      if (next === undefined) return mutateRuntime();
      await setCacheData(["getRuntimeConfig"], next);
      if (refetch) return mutateRuntime();
      return next;
    },
    [mutateRuntime],
  );
  const patchClash = useLockFn(async (patch: Record<string, unknown>) => {
    await runMutation(() => cmds.patchClashConfig(patch), {
      id: "patch-clash-config",
      revalidate: [["getRuntimeConfig"]],
      errorNotice: false,
    });
  });
  return { clash, version: mihomo.versionText(versionData), mutateClash, mutateVersion, patchClash };
}

const PORT_KEYS = ["port", "socks-port", "mixed-port", "redir-port", "tproxy-port"];
const INFO_KEYS = [...PORT_KEYS, "external-controller", "secret"];

/** The port rule of `patchInfo`: 1000 to 65535 for each given port; answers the failure text or null. */
export function checkInfoPorts(patch: Record<string, unknown>): string | null {
  for (const key of PORT_KEYS) {
    if (!(key in patch) || patch[key] === undefined || patch[key] === null) continue;
    const port = Number(patch[key]);
    if (port < 1000) return i18n.t("settings.modals.clashPort.messages.portTooLow");
    if (port > 65535) return i18n.t("settings.modals.clashPort.messages.portTooHigh");
  }
  return null;
}

export function useClashInfo() {
  const { data: clashInfo, mutate: mutateInfo } = useCachedQuery({ queryKey: ["getClashInfo"], queryFn: cmds.getClashInfo });
  const patchInfo = useLockFn(async (patch: Record<string, unknown>) => {
    if (!INFO_KEYS.some((k) => k in patch)) return;
    const problem = checkInfoPorts(patch);
    if (problem) throw new Error(problem);
    await runMutation(() => cmds.patchClashConfig(patch), {
      id: "patch-clash-info",
      revalidate: [["getClashInfo"], ["getClashConfig"]],
      errorNotice: false,
    });
  });
  const invalidateClashConfig = useCallback(() => revalidateKey(["getClashConfig"]), []);
  return { clashInfo, mutateInfo, patchInfo, invalidateClashConfig };
}

export const useRuntimeConfig = (enabled = true) =>
  useCachedQuery({ queryKey: ["getRuntimeConfig"], queryFn: cmds.getRuntimeConfig, enabled });
export const useClashModeQuery = (enabled = true) =>
  useCachedQuery({ queryKey: ["getClashMode"], queryFn: cmds.getClashMode, enabled });

const validPort = (v: unknown): v is number => Number.isInteger(v) && (v as number) >= 1 && (v as number) <= 65535;

export function effectiveMixedPort(candidates: unknown[]): number {
  return (candidates.find(validPort) as number | undefined) ?? 7897;
}

export function useEffectiveMixedPort(): number {
  const { data: base } = useCachedQuery({ queryKey: ["getClashConfig"], queryFn: mihomo.getBaseConfig, ...coreOptions });
  const { data: runtime } = useRuntimeConfig();
  const { zelto } = useZelto();
  const { clashInfo } = useClashInfo();
  return effectiveMixedPort([base?.mixedPort, runtime?.["mixed-port"], zelto?.zelto_mixed_port, clashInfo?.mixed_port]);
}

// --- system proxy ----------------------------------------------------------------------------------

/** Coalesces system-proxy toggles: while one runs only the newest wish is kept for the next round. */
export function createSystemProxyToggler(deps: {
  apply: (enable: boolean) => Promise<void>;
  afterOff: () => Promise<void>;
  setOptimistic: (enable: boolean) => void;
  refresh: () => Promise<void>;
  /** The cached value before any toggle: what a failure restores when nothing was applied yet. */
  current?: () => boolean | undefined;
}) {
  let running: Promise<void> | null = null;
  let wish: boolean | null = null;
  let applied: boolean | null = null;
  return (enable: boolean): Promise<void> => {
    if (applied === null && !running) applied = deps.current?.() ?? null;
    deps.setOptimistic(enable);
    wish = enable;
    if (running) return running;
    running = (async () => {
      try {
        while (wish !== null) {
          const next = wish;
          wish = null;
          try {
            await deps.apply(next);
            applied = next;
            if (!next) await deps.afterOff().catch(() => undefined);
          } catch (e) {
            wish = null;
            deps.setOptimistic(applied ?? !next);
            throw e;
          }
        }
      } finally {
        running = null;
        await deps.refresh();
      }
    })();
    return running;
  };
}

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

// --- run state -------------------------------------------------------------------------------------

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

export function useAppUptime(): number {
  const { data } = useCachedQuery({
    queryKey: ["appUptime"],
    queryFn: cmds.getAppUptime,
    staleTime: 5000,
    refetchInterval: 3000,
    retry: 1,
    refetchOnWindowFocus: false,
    refetchOnReconnect: false,
  });
  return data ?? 0;
}

export function useNetworkInterfacesInfo() {
  const { data, isLoading, error, mutate } = useCachedQuery<unknown[]>({
    queryKey: ["getNetworkInterfacesInfo"],
    queryFn: cmds.getNetworkInterfacesInfo,
    placeholderData: [],
    refetchOnWindowFocus: false,
    refetchOnReconnect: false,
  });
  return { networkInterfaces: data ?? [], loading: isLoading, error, mutate };
}

// --- update check ----------------------------------------------------------------------------------

const PLAIN_VERSION = /^\d+(?:\.\d+){1,2}(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?$/;
const VERSION_PART = /v?\d+(?:\.\d+){1,2}(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?/;

export function offeredVersion(update: Record<string, unknown>, raw?: Record<string, unknown>): string | null {
  const probe = (v: unknown): string | null => {
    if (typeof v !== "string") return null;
    const t = v.replace(/^v/, "");
    if (PLAIN_VERSION.test(t)) return t;
    const m = VERSION_PART.exec(v);
    return m ? m[0].replace(/^v/, "") : null;
  };
  for (const v of [update.version, raw?.version, raw?.tag_name, raw?.name]) {
    const found = probe(v);
    if (found) return found;
  }
  return null;
}

/** Semantic-versioning precedence; build parts are ignored. */
export function compareVersions(a: string, b: string): number {
  const split = (v: string) => {
    const [core, pre] = v.split("+")[0].split(/-(.*)/s);
    return { nums: core.split(".").map((n) => Number(n)), pre: pre ?? "" };
  };
  const x = split(a);
  const y = split(b);
  for (let i = 0; i < 3; i++) {
    const d = (x.nums[i] ?? 0) - (y.nums[i] ?? 0);
    if (d !== 0) return Math.sign(d);
  }
  if (!x.pre && !y.pre) return 0;
  if (!x.pre) return 1;
  if (!y.pre) return -1;
  const xp = x.pre.split(".");
  const yp = y.pre.split(".");
  for (let i = 0; i < Math.max(xp.length, yp.length); i++) {
    if (xp[i] === undefined) return -1;
    if (yp[i] === undefined) return 1;
    const xn = /^\d+$/.test(xp[i]);
    const yn = /^\d+$/.test(yp[i]);
    if (xn && yn) {
      const d = Number(xp[i]) - Number(yp[i]);
      if (d !== 0) return Math.sign(d);
    } else if (xn !== yn) return xn ? -1 : 1;
    else if (xp[i] !== yp[i]) return xp[i] < yp[i] ? -1 : 1;
  }
  return 0;
}

export interface UpdateInfo {
  version: string;
  rid?: number;
  rawJson?: Record<string, unknown>;
  [key: string]: unknown;
}

/** Whether an offered version counts as an update for the running application version. */
export function isOfferedUpdate(offered: string, current: string = APP_VERSION): boolean {
  if (compareVersions(offered, current) > 0) return true;
  const plus = current.indexOf("+");
  return plus > 0 && /^\d+\.\d+\.\d+\+/.test(current) && offered === current.slice(0, plus);
}

export async function runUpdateCheck(current: string = APP_VERSION): Promise<UpdateInfo | null> {
  try {
    const update = await invoke<UpdateInfo | null>("plugin:updater|check", {});
    if (!update) return null;
    const offered = offeredVersion(update, update.rawJson);
    if (offered && isOfferedUpdate(offered, current)) return { ...update, version: offered };
    if (update.rid !== undefined)
      await invoke("plugin:resources|close", { rid: update.rid }).catch((e) =>
        console.warn("[updater] failed to close stale update resource", e),
      );
    return null;
  } finally {
    const now = Date.now();
    try {
      localStorage.setItem("last_check_update", String(now));
    } catch {
      /* storage blocked */
    }
    void setCacheData(["last_check_update"], now);
  }
}

function readLastCheck(): number | null {
  try {
    const v = localStorage.getItem("last_check_update");
    if (v === null) return null;
    const n = Number.parseInt(v, 10);
    return Number.isNaN(n) ? null : n;
  } catch {
    return null;
  }
}

export function useUpdateCheck(enabled = true) {
  const { zelto } = useZelto();
  const { data, isLoading, mutate } = useCachedQuery({
    queryKey: ["checkUpdate"],
    queryFn: () => runUpdateCheck(),
    enabled: enabled && zelto?.auto_check_update !== false,
    retry: 2,
    staleTime: 3600000,
    refetchInterval: 86400000,
    refetchOnWindowFocus: false,
  });
  const { data: lastCheckUpdate } = useCachedQuery({
    queryKey: ["last_check_update"],
    queryFn: async () => readLastCheck(),
    refetchOnWindowFocus: false,
    refetchOnReconnect: false,
  });
  const checkUpdate = useCallback(async () => {
    const result = await runUpdateCheck();
    await mutate(result as any, false);
    return { data: result };
  }, [mutate]);
  return { updateInfo: data ?? null, checkUpdate, loading: isLoading, lastCheckUpdate: lastCheckUpdate ?? null };
}

// --- icons and service ---------------------------------------------------------------------------

export function iconCacheName(cacheKey: string, url: string): string {
  const last = url.split("?")[0].split("/").filter(Boolean).pop() ?? "";
  return `${cacheKey}-${last}`;
}

/** Local files are shown through the shell's asset scheme (the headless shell serves them under its own origin). */
export const convertFileSrc = (path: string) => {
  const headless = typeof window !== "undefined" ? window.__TOLVANE_HEADLESS__?.asset : undefined;
  return `${headless ?? "asset://localhost/"}${encodeURIComponent(path)}`;
};

export function useIconCache({ icon, cacheKey, enabled = true }: { icon: string; cacheKey: string; enabled?: boolean }) {
  const { data } = useCachedQuery({
    queryKey: ["icon-cache", icon, cacheKey],
    queryFn: async () => {
      try {
        return convertFileSrc(await cmds.downloadIconCache(icon, iconCacheName(cacheKey, icon)));
      } catch {
        return "";
      }
    },
    enabled: enabled && icon.startsWith("http") && cacheKey !== "",
    staleTime: Infinity,
    retry: 2,
    refetchOnWindowFocus: false,
    refetchOnReconnect: false,
  });
  return data ?? "";
}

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

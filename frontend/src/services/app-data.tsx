// The core data every page shares: the proxy view, the core configuration, rules, rule providers
// and the system proxy, loaded once for the whole window rather than by each page.
import { createContext, useContext, useMemo, useRef, type ReactNode } from "react";

import * as cmds from "@/services/cmds";
import * as mihomo from "@/services/mihomo";
import { useCachedQuery } from "@/services/cache";
import { effectiveMixedPort, useClashInfo, useRuntimeConfig } from "@/services/core-config";
import { coreOptions, systemOptions } from "@/services/query-options";
import { useZelto } from "@/services/zelto";
import { useRunState } from "@/services/app-store";
import type { ProxyView, SysProxy, IZelto } from "@/services/types";

interface AppData {
  proxyView: ProxyView | undefined;
  isProxyViewPending: boolean;
  isProxyViewError: boolean;
  clashConfig: Record<string, unknown> | undefined;
  isClashConfigPending: boolean;
  rules: unknown[];
  ruleProviders: Record<string, unknown>;
  sysproxy: SysProxy | undefined;
  runningMode: string | undefined;
  isRunningModePending: boolean;
  systemProxyAddress: string;
  refreshers: {
    refreshProxy: () => Promise<unknown>;
    refreshClashConfig: () => Promise<unknown>;
    refreshRules: () => Promise<unknown>;
    refreshSysproxy: () => Promise<unknown>;
    refreshRuleProviders: () => Promise<unknown>;
    refreshAll: () => Promise<unknown>;
  };
}

const AppDataContext = createContext<AppData | null>(null);

export function systemProxyAddress(zelto: IZelto | undefined, sysproxy: SysProxy | undefined, port: number): string {
  if (!zelto) return "-";
  const host = zelto.proxy_host || "127.0.0.1";
  if (zelto.proxy_auto_config) return `${host}:${port}`;
  const server = sysproxy?.server ?? "";
  if (server && server !== "-" && !server.startsWith(":")) return server;
  return `${host}:${port}`;
}

export function AppDataProvider({ children }: { children: ReactNode }) {
  const proxy = useCachedQuery({ queryKey: ["getProxyView"], queryFn: cmds.getProxyView, ...coreOptions, refetchInterval: 15000 });
  const clash = useCachedQuery({ queryKey: ["getClashConfig"], queryFn: mihomo.getBaseConfig, ...coreOptions });
  const providers = useCachedQuery({
    queryKey: ["getRuleProviders"],
    queryFn: mihomo.getRuleProviders,
    ...coreOptions,
    revalidateOnMount: false,
  });
  const rules = useCachedQuery({ queryKey: ["getRules"], queryFn: mihomo.getRules, ...coreOptions });
  const sysproxy = useCachedQuery({ queryKey: ["getSystemProxy"], queryFn: cmds.getSysProxy, ...systemOptions });
  const { zelto } = useZelto();
  const { data: runtime } = useRuntimeConfig();
  const { clashInfo } = useClashInfo();
  const runState = useRunState();

  const queries = useRef({ proxy, clash, providers, rules, sysproxy });
  queries.current = { proxy, clash, providers, rules, sysproxy };
  const refreshers = useMemo(() => {
    const r = {
      refreshProxy: () => queries.current.proxy.refetch(),
      refreshClashConfig: () => queries.current.clash.refetch(),
      refreshRules: () => queries.current.rules.refetch(),
      refreshSysproxy: () => queries.current.sysproxy.refetch(),
      refreshRuleProviders: () => queries.current.providers.refetch(),
    };
    return {
      ...r,
      refreshAll: () =>
        Promise.all([r.refreshProxy(), r.refreshClashConfig(), r.refreshRules(), r.refreshSysproxy(), r.refreshRuleProviders()]),
    };
  }, []);

  const port = effectiveMixedPort([clash.data?.mixedPort, runtime?.["mixed-port"], zelto?.zelto_mixed_port, clashInfo?.mixed_port]);
  const value: AppData = {
    proxyView: proxy.data,
    isProxyViewPending: proxy.isPending,
    isProxyViewError: !!proxy.error,
    clashConfig: clash.data,
    isClashConfigPending: clash.isPending,
    rules: rules.data?.rules ?? [],
    ruleProviders: providers.data?.providers ?? {},
    sysproxy: sysproxy.data,
    runningMode: runState?.mode,
    isRunningModePending: runState === null,
    systemProxyAddress: systemProxyAddress(zelto, sysproxy.data, port),
    refreshers,
  };
  return <AppDataContext.Provider value={value}>{children}</AppDataContext.Provider>;
}

function useAppData(name: string): AppData {
  const ctx = useContext(AppDataContext);
  if (!ctx) throw new Error(`${name} must be used within AppDataProvider`);
  return ctx;
}

export function useProxiesData() {
  const d = useAppData("useProxiesData");
  return { proxyView: d.proxyView, isProxyViewPending: d.isProxyViewPending, isProxyViewError: d.isProxyViewError };
}
export function useRulesData() {
  const d = useAppData("useRulesData");
  return { rules: d.rules, ruleProviders: d.ruleProviders };
}
export function useClashConfigData() {
  const d = useAppData("useClashConfigData");
  return { clashConfig: d.clashConfig, isClashConfigPending: d.isClashConfigPending };
}
export function useSystemData() {
  const d = useAppData("useSystemData");
  return {
    sysproxy: d.sysproxy,
    runningMode: d.runningMode,
    isRunningModePending: d.isRunningModePending,
    systemProxyAddress: d.systemProxyAddress,
  };
}
export function useCoreDataStatus() {
  const d = useAppData("useCoreDataStatus");
  return { isCoreDataPending: d.isProxyViewPending || d.isClashConfigPending };
}
export function useAppRefreshers() {
  return useAppData("useAppRefreshers").refreshers;
}

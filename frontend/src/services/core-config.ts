// The core's configuration records: the runtime configuration, the core version, the controller's
// address and ports ("getClashInfo"), the mode, and the mixed port the window shows and uses. The
// shared data, the home page, the proxies page and the settings page all read them; the port rule
// of `patchInfo` is checked here, before anything is sent. A patch made while an earlier one of the
// same kind runs waits for it and is then sent (runMutation's queue): dropping it would answer a
// dialog "done" for a change that never reached the core.
import { useCallback } from "react";

import * as cmds from "@/services/cmds";
import * as mihomo from "@/services/mihomo";
import { revalidateKey, setCacheData, useCachedQuery } from "@/services/cache";
import i18n from "@/services/i18n";
import { runMutation } from "@/services/mutation";
import { coreOptions } from "@/services/query-options";
import { useZelto } from "@/services/zelto";

// The window reads the runtime configuration's settings (ports, mode, TUN, DNS, tunnels, CORS, log
// level), never its lists: with a large subscription those are nearly all of it (thousands of
// proxies and groups, tens of thousands of rules), and the cache would hold them for the window's
// lifetime. The cache keeps the configuration without them.
const RUNTIME_LISTS = new Set(["proxies", "proxy-groups", "proxy-providers", "rules", "rule-providers", "sub-rules"]);

export async function getRuntimeSettings(): Promise<Record<string, unknown>> {
  const config = await cmds.getRuntimeConfig();
  if (!config || typeof config !== "object" || Array.isArray(config)) return config;
  const settings: Record<string, unknown> = {};
  for (const key of Object.keys(config)) if (!RUNTIME_LISTS.has(key)) settings[key] = config[key];
  return settings;
}

export function useClash() {
  const { data: clash, mutate: mutateRuntime } = useCachedQuery({ queryKey: ["getRuntimeConfig"], queryFn: getRuntimeSettings });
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
  const patchClash = useCallback(async (patch: Record<string, unknown>) => {
    await runMutation(() => cmds.patchClashConfig(patch), {
      id: "patch-clash-config",
      revalidate: [["getRuntimeConfig"]],
      errorNotice: false,
    });
  }, []);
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
  const patchInfo = useCallback(async (patch: Record<string, unknown>) => {
    if (!INFO_KEYS.some((k) => k in patch)) return;
    const problem = checkInfoPorts(patch);
    if (problem) throw new Error(problem);
    await runMutation(() => cmds.patchClashConfig(patch), {
      id: "patch-clash-info",
      revalidate: [["getClashInfo"], ["getClashConfig"]],
      errorNotice: false,
    });
  }, []);
  const invalidateClashConfig = useCallback(() => revalidateKey(["getClashConfig"]), []);
  return { clashInfo, mutateInfo, patchInfo, invalidateClashConfig };
}

export const useRuntimeConfig = (enabled = true) =>
  useCachedQuery({ queryKey: ["getRuntimeConfig"], queryFn: getRuntimeSettings, enabled });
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

// The first-start probe of the built-in API hosts: each host in list order must pass the base check
// (the configuration document names "app_name") and then the configuration check (the service's
// configuration names "app_url"); the first that passes both is stored as `api_host`. Hosts that
// could not carry credentials safely are left out of the list before numbering.
import { accountStore } from "@/services/prefixed-store";
import { rawGet } from "@/features/account/api/api-client";
import { usableApiList } from "@/features/account/api/site-config";

export const BASE_CHECK_TIMEOUT_MS = 5_000;
export const CONFIG_CHECK_TIMEOUT_MS = 15_000;

export interface ProbeMessage {
  text: string;
  tone: "info" | "success" | "error";
}

/** Runs the probe; `say` gets each message, `cancelled` is asked after every awaited check. */
export async function probeApiHosts(say: (m: ProbeMessage) => void, cancelled: () => boolean): Promise<string | null> {
  const hosts = usableApiList();
  const n = hosts.length;
  for (let i = 0; i < n; i++) {
    const host = hosts[i];
    const tag = `接口 ${i + 1}/${n}`;
    const base = await rawGet(`${host}/v2/config.php?r=${Date.now()}`, BASE_CHECK_TIMEOUT_MS);
    if (cancelled()) return null;
    if (!base?.ok || !base.body.includes("app_name")) {
      say({ text: `${tag} 基础检查失败`, tone: "error" });
      continue;
    }
    say({ text: `${tag} 基础检查成功`, tone: "success" });
    const config = await rawGet(`${host}/v2/api.php?_action=config_getConfig`, CONFIG_CHECK_TIMEOUT_MS);
    if (cancelled()) return null;
    let board: string | null = null;
    if (config?.ok && config.body.includes("app_url")) {
      try {
        board = JSON.stringify((JSON.parse(config.body) as { data?: unknown }).data ?? null);
      } catch {
        board = null;
      }
    }
    if (board === null) {
      say({ text: `${tag} 配置检查失败`, tone: "error" });
      continue;
    }
    accountStore.set("config_board", board);
    say({ text: `${tag} 配置检查成功`, tone: "success" });
    accountStore.set("api_host", host);
    return host;
  }
  return null;
}

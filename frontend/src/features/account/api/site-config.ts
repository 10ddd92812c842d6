// `siteConfig`: the API host in use and the service's base configuration document, cached for a
// day in the account store, with the five links read from it. A link the document lacks takes its
// built-in default, so the getters never fail.
import { accountStore } from "@/services/prefixed-store";
import { accountSettings } from "@/features/account/api/account-settings";
import { isSecureAddress, rawGet, storedApiHost } from "@/features/account/api/api-host";

export const BASE_CONFIG_KEY = "tolvanevpn_data_base_config";
export const BASE_CONFIG_LIFETIME = 86400;
export const BASE_CONFIG_TIMEOUT_MS = 10_000;

export type BaseConfig = Record<string, unknown>;

/** The hosts of the built-in list that may carry credentials, in list order. */
export function usableApiList(): string[] {
  return accountSettings().apiList.filter((host) => isSecureAddress(host));
}

function getApiHost(): string {
  const stored = storedApiHost();
  if (stored) return stored;
  const hosts = usableApiList();
  return hosts[Math.floor(Math.random() * hosts.length)] ?? "";
}

async function getBaseConfig(lifetime = BASE_CONFIG_LIFETIME): Promise<BaseConfig | null> {
  if (lifetime > 0) {
    const cached = accountStore.get<string>(BASE_CONFIG_KEY);
    if (typeof cached === "string") {
      try {
        return JSON.parse(cached) as BaseConfig;
      } catch {
        /* an unreadable copy is fetched again */
      }
    }
  }
  const host = getApiHost();
  if (!host) return null;
  const answer = await rawGet(`${host}/v2/config.php?r=${Date.now()}`, BASE_CONFIG_TIMEOUT_MS);
  if (!answer) {
    console.error("error:", "the base configuration could not be fetched");
    return null;
  }
  if (!answer.ok || !answer.body.includes("app_name")) return null;
  try {
    const doc = JSON.parse(answer.body) as BaseConfig;
    accountStore.set(BASE_CONFIG_KEY, answer.body, lifetime > 0 ? lifetime : BASE_CONFIG_LIFETIME);
    return doc;
  } catch (e) {
    console.error("error:", e);
    return null;
  }
}

type LinkField = "home_url" | "user_url" | "kefu_url" | "download_url" | "cn_sub_url";

async function link(field: LinkField, fallback: string): Promise<string> {
  const doc = await getBaseConfig();
  const value = doc?.[field];
  return typeof value === "string" && value !== "" ? value : fallback;
}

export const siteConfig = {
  getApiHost,
  getBaseConfig,
  getHomeUrl: () => link("home_url", accountSettings().homeUrl),
  getUserUrl: () => link("user_url", accountSettings().userUrl),
  getKefuUrl: () => link("kefu_url", accountSettings().kefuUrl),
  getDownloadUrl: () => link("download_url", accountSettings().downloadUrl),
  getCnSubUrl: () => link("cn_sub_url", accountSettings().cnSubUrl),
};

// The probe of the built-in API hosts: each host in list order must pass the base check (the
// configuration document names "app_name") and then the configuration check (the service's
// configuration names "app_url"); the first that passes both is stored as `api_host`. Hosts that
// could not carry credentials safely are left out of the list before numbering. It runs at the
// first start, and again whenever the home page or an account call finds that the stored host no
// longer answers: a host that stays stored after it went away would leave a signed-out user no way
// to sign in.
import { accountStore } from "@/services/prefixed-store";
import { rawGet, storedApiHost } from "@/features/account/api/api-host";
import { usableApiList } from "@/features/account/api/site-config";

export const BASE_CHECK_TIMEOUT_MS = 5_000;
export const CONFIG_CHECK_TIMEOUT_MS = 15_000;
/** How long a look at the stored host holds before the home page looks again. */
export const RECHECK_INTERVAL_MS = 600_000;

export interface ProbeMessage {
  text: string;
  tone: "info" | "success" | "error";
}

/** The base check of one host: its configuration document answers and names "app_name". */
async function passesBaseCheck(host: string): Promise<boolean> {
  const base = await rawGet(`${host}/v2/config.php?r=${Date.now()}`, BASE_CHECK_TIMEOUT_MS);
  return !!base?.ok && base.body.includes("app_name");
}

/** Runs the probe; `say` gets each message, `cancelled` is asked after every awaited check. */
export async function probeApiHosts(say: (m: ProbeMessage) => void, cancelled: () => boolean): Promise<string | null> {
  const hosts = usableApiList();
  const n = hosts.length;
  for (let i = 0; i < n; i++) {
    const host = hosts[i];
    const tag = `接口 ${i + 1}/${n}`;
    const answers = await passesBaseCheck(host);
    if (cancelled()) return null;
    if (!answers) {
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

let lastLook: { host: string; since: number; running: boolean; replaced: Promise<string | null> } | null = null;

// A look at `host`, or the one running or (unless `fresh`) held for it.
function lookAt(host: string, fresh: boolean): Promise<string | null> {
  const now = Date.now();
  if (lastLook && lastLook.host === host && (lastLook.running || (!fresh && now - lastLook.since < RECHECK_INTERVAL_MS)))
    return lastLook.replaced;
  const look = { host, since: now, running: true, replaced: Promise.resolve<string | null>(null) };
  look.replaced = (async () => {
    try {
      if (await passesBaseCheck(host)) return null;
      console.warn("[account] the stored API host does not answer; probing the host list again");
      return await probeApiHosts(() => undefined, () => storedApiHost() !== host);
    } finally {
      look.running = false;
    }
  })();
  lastLook = look;
  return look.replaced;
}

/**
 * The home page's look at the stored host: when it fails the base check, the probe runs again,
 * without its dialog so that the page stays usable, and stores the first host that passes both
 * checks in its place; with none passing the stored host stays. A look holds for
 * RECHECK_INTERVAL_MS (an unreachable network is not probed on every visit) and runs to its end
 * when the page is left; the probe gives up once another host has been stored meanwhile (by the
 * fault repair). Answers the host stored in place of the old one, or null.
 */
export function recheckStoredHost(): Promise<string | null> {
  const host = storedApiHost();
  return host ? lookAt(host, false) : Promise.resolve(null);
}

/**
 * After a call on `host` got no answer: the host stored in its place meanwhile, else a look at it
 * as the home page's, taken afresh (the host may have gone since the last one) but shared with one
 * still running. Null while `host` answers the base check, or when no host of the list passes.
 */
export function replaceUnansweringHost(host: string): Promise<string | null> {
  const now = storedApiHost();
  if (now !== host) return Promise.resolve(now);
  return lookAt(host, true);
}

/** Forgets the last look, as a freshly loaded page has none. */
export function forgetStoredHostLook(): void {
  lastLook = null;
}

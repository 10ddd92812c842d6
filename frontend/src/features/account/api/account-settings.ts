// The account section's built-in addresses: the ordered API host list, the five default links, the
// client's source tag and the directory and customer-service defaults. They are build settings
// (`VITE_TOLVANE_*` at `vite build`). The program may be started with other API hosts (its
// TOLVANE_API_LIST setting, which `make run` points at the stand-in web API): its window's
// initialisation script then sets `window.__TOLVANE_API_LIST__`, which takes the built-in list's
// place. A page whose initialisation script sets `window.__TOLVANE_ACCOUNT_SETTINGS__` before the
// page's scripts (the browser checks) has those values over both.

export interface AccountSettings {
  /** The API hosts in the order the first-start probe tries them. */
  apiList: string[];
  /** The client's source tag, the `from` query key of the service's pages. */
  sourceTag: string;
  homeUrl: string;
  userUrl: string;
  kefuUrl: string;
  downloadUrl: string;
  /** The second subscription address; "{$token}" stands for the account's token. */
  cnSubUrl: string;
  /** The navigation site's home and detail-page addresses, used when the service names none. */
  navHomeUrl: string;
  navDetailUrl: string;
  /** The base address of the site icons until the service names one. */
  iconBaseUrl: string;
  /** The mail domain of a signed-out visitor's identity on the customer-service page. */
  guestMailDomain: string;
}

declare global {
  interface Window {
    __TOLVANE_ACCOUNT_SETTINGS__?: Partial<AccountSettings>;
    __TOLVANE_API_LIST__?: readonly string[];
  }
}

const env = import.meta.env as Record<string, string | undefined>;
const site = env.VITE_TOLVANE_SITE_URL || "https://www.tolvanevpn.com";
const source = env.VITE_TOLVANE_SOURCE_TAG || "desktop";
const withQuery = (url: string, type: string) => `${url}?from=${encodeURIComponent(source)}&_type=${type}`;

const list = (text: string | undefined, fallback: string[]) =>
  text ? text.split(",").map((s) => s.trim()).filter(Boolean) : fallback;

const BUILT_IN: AccountSettings = {
  apiList: list(env.VITE_TOLVANE_API_LIST, [
    "https://api.tolvanevpn.com",
    "https://api2.tolvanevpn.com",
    "https://api.tolvanevpn.net:8443",
    "https://gw.tolvanevpn.org/service",
  ]),
  sourceTag: source,
  homeUrl: withQuery(site, "data"),
  userUrl: withQuery(env.VITE_TOLVANE_USER_URL || "https://user.tolvanevpn.com", "data"),
  kefuUrl: withQuery(`${site}/kefu.html`, "data"),
  downloadUrl: withQuery(`${site}/download.html`, "code"),
  cnSubUrl: env.VITE_TOLVANE_CN_SUB_URL || "https://sub.tolvanevpn.com/sub/{$token}",
  navHomeUrl: env.VITE_TOLVANE_NAV_URL || "https://nav.tolvanevpn.com",
  navDetailUrl: env.VITE_TOLVANE_NAV_URL || "https://nav.tolvanevpn.com",
  iconBaseUrl: env.VITE_TOLVANE_ICON_URL || "https://nav.tolvanevpn.com/icons/",
  guestMailDomain: env.VITE_TOLVANE_GUEST_DOMAIN || "guest.tolvanevpn.com",
};

/** The settings in force: the built-in ones with the page's own values over them. */
export function accountSettings(): AccountSettings {
  if (typeof window === "undefined") return BUILT_IN;
  const hosts = window.__TOLVANE_API_LIST__;
  const program = Array.isArray(hosts) && hosts.length > 0 && hosts.every((h) => typeof h === "string") ? { ...BUILT_IN, apiList: [...hosts] } : BUILT_IN;
  const over = window.__TOLVANE_ACCOUNT_SETTINGS__;
  return over ? { ...program, ...over } : program;
}

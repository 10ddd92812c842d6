// The home page's data (banners, news, the invitation to register): fetched at most once per 600
// seconds for each of the signed-in and signed-out views, kept in the account store and shown from
// there first. The request is plain: no authorization value travels with it.
import { accountStore } from "@/services/prefixed-store";
import { rawGet, storedApiHost } from "@/features/account/api/api-client";
import { cachedJson } from "@/features/account/api/cached-json";
import { loginState } from "@/features/account/api/login-state";

export const HOME_DATA_INTERVAL_S = 600;

export interface HomeData {
  reg_text?: string;
  banner_list?: { img_url?: string; link_page?: string; link_url?: string }[];
  news_list?: { title?: string; link_page?: string; link_url?: string; link_text?: string }[];
}

export const cachedHomeData = () => cachedJson<HomeData>("home_data");

/** The fresh home data, or null when none was fetched (fetched recently, no host, or a failure). */
export async function refreshHomeData(): Promise<HomeData | null> {
  const host = storedApiHost();
  if (!host) return null;
  const view = loginState.isLogin() ? 1 : 0;
  const timeKey = `home_cache_time_${view}`;
  const last = accountStore.get<number>(timeKey);
  const now = Date.now() / 1000;
  if (typeof last === "number" && now - last < HOME_DATA_INTERVAL_S) return null;
  const answer = await rawGet(`${host}/v2/api.php?_action=home_getPageData&is_login=${view}`);
  if (!answer?.ok) return null;
  if (!answer.body.includes("data")) {
    window.alert("接口请求失败");
    return null;
  }
  let data: HomeData;
  try {
    data = ((JSON.parse(answer.body) as { data?: HomeData }).data ?? {}) as HomeData;
  } catch {
    return null;
  }
  accountStore.set("home_data", JSON.stringify(data));
  accountStore.set(timeKey, Date.now() / 1000);
  return data;
}

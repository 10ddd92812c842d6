// The fault repair's run: the system proxy and TUN mode off, then host by host (the stored one
// first, then the built-in list shuffled) the checks of the base and service configuration, the
// sign-in on both sides and the plan, the service profile repaired or imported again, and the
// advice on the proxy mode. Each step writes its Chinese log line. A host that is not https
// (loopback excepted) is never asked: credentials travel only over TLS.
//
// The host that ends the search is stored whatever the user still has to do: a signed-out user, or
// one whose plan needs buying, signs in or buys on a host that answers, not on the one that failed.
// The run reports success only once that host is stored.
import * as cmds from "@/services/cmds";
import { runMutation } from "@/services/mutation";
import { accountStore } from "@/services/prefixed-store";
import type { IProfiles, PrfItem } from "@/services/types";
import { apiClient, isSecureAddress, rawGet } from "@/features/account/api/api-client";
import { accountSettings } from "@/features/account/api/account-settings";
import { loginState } from "@/features/account/api/login-state";
import { SERVICE_PROFILE, subscriptionImporter, type Subscribe } from "@/features/account/api/subscription-importer";

export type LogState = "" | "success" | "warning" | "error";
export type Verdict = "continue" | "need_handle" | "success";
export type RepairState = "wait" | "repairing" | "success" | "fail";

export const CHECK_TIMEOUT_MS = 10_000;
export const PAUSE_MS = 1000;

export interface RepairSubscribe extends Subscribe {
  plan_expire_date?: string;
  plan_data_total?: string;
  plan_data_used?: string;
}

/** What the page gives the run: the log, its clock, and the switches and views it reads. */
export interface RepairEnv {
  log: (text: string, state?: LogState) => void;
  /** One second on the page's clock. */
  pause: () => Promise<void>;
  systemProxyOn: () => boolean;
  switchSystemProxyOff: () => Promise<void>;
  tunOn: () => boolean;
  switchTunOff: () => Promise<void>;
  /** The core's current mode, lower case. */
  readMode: () => Promise<string>;
  /** The `now` of the proxy view's first group, or "". */
  firstGroupNow: () => Promise<string>;
  refreshProfiles: () => Promise<unknown>;
  shuffle?: <T>(list: T[]) => T[];
}

const KEFU = "如果还不能正常使用，请联系在线客服获取帮助（右上角客服图标）";

export function shuffled<T>(list: T[]): T[] {
  const out = [...list];
  for (let i = out.length - 1; i > 0; i--) {
    const j = Math.floor(Math.random() * (i + 1));
    [out[i], out[j]] = [out[j], out[i]];
  }
  return out;
}

const serviceProfiles = (list: IProfiles | null | undefined): PrfItem[] => (list?.items ?? []).filter((p) => p.name === SERVICE_PROFILE);
const mutate = <T>(id: string, task: () => Promise<T>) => runMutation(task, { id, errorNotice: false, revalidate: [["getProfiles"]] });

/** The old profile check: passes when the one service profile carries the token and updates. */
async function oldProfileCheck(env: RepairEnv, token: string): Promise<boolean> {
  env.log("开始旧订阅配置检查");
  const found = serviceProfiles(await cmds.getProfiles());
  if (found.length === 0) {
    env.log("旧订阅配置缺失，跳过旧订阅配置检查");
    return false;
  }
  if (found.length > 1) {
    for (const p of found) {
      const uid = String(p.uid);
      await mutate(`delete-profile:${uid}`, () => cmds.deleteProfile(uid));
      env.log(`重复旧订阅配置删除成功：${uid}`);
    }
    return false;
  }
  const profile = found[0];
  const uid = String(profile.uid);
  const drop = async () => {
    await mutate(`delete-profile:${uid}`, () => cmds.deleteProfile(uid));
    env.log("已删除旧订阅配置，全部旧订阅配置已删除");
  };
  if (!token || !String(profile.url ?? "").includes(token)) {
    env.log("旧订阅配置TOKEN无效", "error");
    await drop();
    return false;
  }
  try {
    await mutate("patch-profiles-config", () => cmds.patchProfilesConfig({ current: uid }));
    await mutate(`update-profile:${uid}`, () => cmds.updateProfile(uid, { with_proxy: profile.option?.with_proxy }));
  } catch (e) {
    console.error("[repair] updating the old profile failed:", e);
    env.log("旧订阅配置更新失败", "error");
    await drop().catch((d) => console.error("[repair] deleting the old profile failed:", d));
    return false;
  }
  env.log("旧订阅配置更新成功", "success");
  return true;
}

async function newImport(env: RepairEnv, sub: Subscribe, host: string): Promise<boolean> {
  env.log("开始新订阅配置导入");
  const ok = await subscriptionImporter.importUserProfile(sub, host, {
    pause: env.pause,
    ownChecked: (pass) => env.log(pass ? "默认订阅链接检查成功，可以正常访问" : "默认订阅链接检查失败，不能正常访问", pass ? "success" : "error"),
    secondMissing: () => env.log("国内订阅链接未配置", "error"),
    secondChecked: (pass) => env.log(pass ? "国内订阅链接检查成功，可以正常访问" : "国内订阅链接检查失败，不能正常访问", pass ? "success" : "error"),
    noAddress: () => env.log("无有效订阅链接", "error"),
    deleted: () => env.log("旧订阅配置删除成功", "success"),
    activated: (failure) =>
      failure === undefined ? env.log("新订阅配置并激活成功", "success") : env.log(`新订阅配置并激活失败：${failureText(failure)}`, "error"),
  });
  await env.refreshProfiles().catch(() => undefined);
  return ok;
}

function failureText(e: unknown): string {
  if (e && typeof e === "object") {
    const o = e as { detail?: unknown; message?: unknown };
    if (typeof o.detail === "string" && o.detail) return o.detail;
    if (typeof o.message === "string" && o.message) return o.message;
  }
  return String(e);
}

async function modeAdvice(env: RepairEnv): Promise<Verdict> {
  const mode = (await env.readMode().catch(() => "")).toLowerCase();
  if (mode === "direct") {
    env.log("【特别注意】您现在是[直连模式]，直连模式表示不使用VPN，需要手动切换模式", "warning");
    env.log("【手动操作】请点击侧边栏的[节点]进入节点列表，在右上角中切换[规则模式]或[全局模式]。", "warning");
    return "success";
  }
  if (mode === "rule") {
    env.log("您现在是[规则模式]");
    env.log(`当前已选择节点：${await env.firstGroupNow().catch(() => "")}`);
    env.log("规则模式下，如果要切换节点，操作方法：点击侧边栏的[节点]进入节点列表页，打开[Tolvane]组，在该组中选择一个节点使用。[自动选择]组和[故障转移]组中的节点不需要选择。");
    return "success";
  }
  if (mode === "global") {
    env.log("您现在是[全局模式]");
    const profile = serviceProfiles(await cmds.getProfiles().catch(() => null))[0];
    const selected = Array.isArray(profile?.selected) ? (profile.selected as { name?: string; now?: string }[]) : [];
    if (selected.length > 0) {
      env.log(`当前已选择节点：${selected[0]?.now ?? ""}`);
      return "success";
    }
    env.log("全局模式下，您还未选择节点，需要手动选择节点", "warning");
    env.log("请点击侧边栏的[节点]进入节点列表页，在其中选择一个节点使用。不要选择[DIRECT]节点，这个节点表示不使用VPN。", "warning");
    return "need_handle";
  }
  return "success";
}

/** One host's check, the twelve steps in a row; a host that ends the search is stored. */
export async function checkHost(env: RepairEnv, host: string): Promise<Verdict> {
  const verdict = await hostVerdict(env, host);
  if (verdict !== "continue") accountStore.set("api_host", host);
  return verdict;
}

async function hostVerdict(env: RepairEnv, host: string): Promise<Verdict> {
  // 1 and 2: the two configuration documents.
  const usable = host !== "" && isSecureAddress(host);
  if (usable) await env.pause();
  const base = usable ? await rawGet(`${host}/v2/config.php?r=${Date.now()}`, CHECK_TIMEOUT_MS) : null;
  if (!base?.ok || !base.body.includes("app_name")) {
    env.log("基础接口检查失败", "error");
    return "continue";
  }
  env.log("基础接口检查成功", "success");
  await env.pause();
  const panel = await rawGet(`${host}/v2/api.php?_action=config_getConfig`, CHECK_TIMEOUT_MS);
  if (!panel?.ok || !panel.body.includes("email_whitelist_suffix")) {
    env.log("面板接口检查失败", "error");
    return "continue";
  }
  env.log("面板接口检查成功", "success");
  // 3 and 4: signed in here and there.
  if (!loginState.isLogin()) {
    env.log("客户端没有登录，请先登录", "error");
    return "need_handle";
  }
  env.log("客户端已登录", "success");
  await env.pause();
  const info = await apiClient.get("user_getInfo", {}, host);
  if (info?.status !== 200) {
    env.log("服务端没有登录，请先退出登录，再重新登录", "error");
    return "need_handle";
  }
  env.log("服务端已登录", "success");
  // 5 to 8: the plan.
  await env.pause();
  const answer = await apiClient.get<RepairSubscribe>("user_getSubscribe", {}, host);
  if (answer?.status !== 200) {
    env.log("获取订阅信息失败", "error");
    return "continue";
  }
  const sub = answer.data ?? {};
  if (!(Number(sub.plan_id) > 0)) {
    env.log("您未购买流量套餐，请先购买流量套餐，才能正常使用", "error");
    return "need_handle";
  }
  if (sub.is_plan_expire) {
    env.log("您的套餐已到期，请重新购买流量套餐，才能继续使用", "error");
    return "need_handle";
  }
  env.log(`您的套餐时间正常，到期时间：${sub.plan_expire_date ?? ""}`, "success");
  if (sub.is_plan_runout) {
    env.log("您的套餐已用完，请进入个人页面重置流量，才能继续使用", "error");
    return "need_handle";
  }
  env.log(`您的套餐流量正常，总额：${sub.plan_data_total ?? ""}，已用：${sub.plan_data_used ?? ""}`, "success");
  // 9 and 10: the service profile.
  const kept = await oldProfileCheck(env, String(sub.token ?? "")).catch((e) => {
    console.error("[repair] the old profile check failed:", e);
    return false;
  });
  if (kept) env.log("旧订阅链接检测正常", "success");
  else if (await newImport(env, sub, host)) env.log("新订阅链接导入成功");
  else {
    env.log("当前接口订阅链接导入失败，更换下一个接口检测");
    return "continue";
  }
  // 11 (the host stored by `checkHost`) and 12.
  return modeAdvice(env);
}

/** The whole run; answers the page's end state. */
export async function runRepair(env: RepairEnv): Promise<"success" | "fail"> {
  env.log("开始修复");
  if (env.systemProxyOn()) {
    await env.switchSystemProxyOff();
    env.log("系统代理已关闭");
  } else env.log("系统代理未开启");
  if (env.tunOn()) {
    await env.switchTunOff();
    env.log("TUN模式已关闭");
  } else env.log("TUN模式未开启");

  env.log("开始检查当前接口");
  const stored = accountStore.get<string>("api_host");
  let found = typeof stored === "string" ? stored : "";
  let result: Verdict | null = await checkHost(env, found);
  if (result === "continue") {
    env.log("当前接口不能使用，需要更换其它接口", "error");
    result = null;
    const list = (env.shuffle ?? shuffled)(accountSettings().apiList);
    for (let i = 0; i < list.length; i++) {
      env.log(`开始检查接口列表：${i + 1}/${list.length}`);
      const verdict = await checkHost(env, list[i]);
      if (verdict !== "continue") {
        result = verdict;
        found = list[i];
        break;
      }
    }
  }
  // A storage that refused the host (full, or blocked) leaves the user where the run began.
  if (result !== null && accountStore.get("api_host") !== found) {
    console.error("[repair] the working API host could not be stored");
    result = null;
  }
  if (result === null) {
    env.log("故障修复失败，请联系在线客服获取帮助（右上角客服图标）", "error");
    return "fail";
  }
  if (result === "success") {
    env.log("故障修复成功，返回首页开启VPN服务，即可正常使用", "success");
    env.log(KEFU);
  } else {
    env.log("故障修复成功，请按提示进行操作后，再返回首页开启VPN服务", "warning");
    env.log("如果不会操作或操作后仍然存在问题，请联系在线客服获取帮助（右上角客服图标）");
  }
  return "success";
}

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { setBridge } from "@/services/ipc";
import { accountStore } from "@/services/prefixed-store";
import { createCommandStub } from "@/services/stub";
import type { IProfiles, PrfItem } from "@/services/types";
import { checkHost, runRepair, type LogState, type RepairEnv } from "@/features/account/api/fault-repair";
import { stubFetch, type Reply, type Sent } from "../account/fetch-double";

const HOST = "https://api.example.test";
const SUB = { plan_id: 3, token: "TK1", plan_expire_date: "2027-12-31", plan_data_total: "100 GB", plan_data_used: "40 GB" };

interface Service {
  base?: boolean;
  panel?: boolean;
  info?: number;
  sub?: Record<string, unknown> | null;
  subscription?: boolean;
}

/** The service on every https host; `hosts` limits which hosts answer at all. */
function service(s: Service = {}, hosts?: string[]) {
  return stubFetch((req: Sent): Reply => {
    if (hosts && !hosts.includes(req.url.origin)) return "fail";
    const action = req.url.searchParams.get("_action");
    const ok = (data: unknown, status = 200) => ({ body: JSON.stringify({ status, message: "", data }) });
    if (req.url.pathname === "/v2/config.php") return { body: s.base === false ? "{}" : '{"app_name":"x"}' };
    if (action === "config_getConfig") return { body: s.panel === false ? "{}" : '{"data":{"email_whitelist_suffix":[]}}' };
    if (action === "user_getInfo") return ok({}, s.info ?? 200);
    if (action === "user_getSubscribe") return s.sub === null ? { status: 500 } : ok(s.sub ?? SUB);
    if (req.url.pathname === "/v2/sbs.php" || req.url.pathname.startsWith("/sub/"))
      return { body: s.subscription === false ? "<html></html>" : "proxies:\n  - {name: a}" };
    return { status: 404 };
  });
}

function profiles(items: PrfItem[], refuse: string | null = null) {
  const state: IProfiles = { current: items[0]?.uid ?? null, items: items.map((p) => ({ ...p })) };
  const commands: string[] = [];
  let n = 0;
  const fail = (c: string) => {
    if (c === refuse) throw { code: "PROFILE_FAILED", detail: `${c} refused` };
  };
  setBridge(
    createCommandStub({
      get_profiles: () => structuredClone(state),
      import_profile: ({ url }) => {
        commands.push("import");
        fail("import_profile");
        state.items!.push({ uid: `new${++n}`, type: "remote", name: "Remote File", url: String(url) });
      },
      patch_profile: ({ index, profile }) => {
        commands.push("rename");
        Object.assign(state.items!.find((p) => p.uid === index)!, profile);
      },
      patch_profiles_config: ({ profiles: p }) => {
        commands.push("switch");
        fail("patch_profiles_config");
        state.current = (p as IProfiles).current;
        return { status: "valid" };
      },
      update_profile: () => {
        commands.push("update");
        fail("update_profile");
      },
      delete_profile: ({ index }) => {
        commands.push(`delete ${index}`);
        state.items = state.items!.filter((p) => p.uid !== index);
      },
    }),
  );
  return { state, commands };
}

function env(over: Partial<RepairEnv> = {}) {
  const lines: [string, LogState][] = [];
  let pauses = 0;
  const e: RepairEnv = {
    log: (text, state = "") => lines.push([text, state]),
    pause: async () => void pauses++,
    systemProxyOn: () => false,
    switchSystemProxyOff: async () => undefined,
    tunOn: () => false,
    switchTunOff: async () => undefined,
    readMode: async () => "rule",
    firstGroupNow: async () => "HK",
    refreshProfiles: async () => undefined,
    shuffle: (l) => l,
    ...over,
  };
  return { e, lines, texts: () => lines.map(([t]) => t), pauses: () => pauses };
}

const OWN = { uid: "own", type: "remote", name: "TOLVANEVPN", url: `${HOST}/v2/sbs.php?tk=TK1`, option: { with_proxy: false } };

beforeEach(() => {
  accountStore.set("login_api_auth", "AUTH");
  window.__TOLVANE_ACCOUNT_SETTINGS__ = { apiList: [], cnSubUrl: "https://sub.example.test/sub/{$token}" };
  vi.spyOn(console, "log").mockImplementation(() => undefined);
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  vi.unstubAllGlobals();
  delete window.__TOLVANE_ACCOUNT_SETTINGS__;
});

describe("host check", () => {
  const OK = ["基础接口检查成功", "面板接口检查成功", "客户端已登录", "服务端已登录"];
  const PLAN = ["您的套餐时间正常，到期时间：2027-12-31"];
  const table: [string, Service, boolean, string[], string][] = [
    ["the base check fails", { base: false }, true, ["基础接口检查失败"], "continue"],
    ["the panel check fails", { panel: false }, true, ["基础接口检查成功", "面板接口检查失败"], "continue"],
    ["signed out here", {}, false, ["基础接口检查成功", "面板接口检查成功", "客户端没有登录，请先登录"], "need_handle"],
    ["signed out there", { info: 401 }, true, [...OK.slice(0, 3), "服务端没有登录，请先退出登录，再重新登录"], "need_handle"],
    ["no subscription answer", { sub: null }, true, [...OK, "获取订阅信息失败"], "continue"],
    ["no plan", { sub: { ...SUB, plan_id: 0 } }, true, [...OK, "您未购买流量套餐，请先购买流量套餐，才能正常使用"], "need_handle"],
    ["plan expired", { sub: { ...SUB, is_plan_expire: true } }, true, [...OK, "您的套餐已到期，请重新购买流量套餐，才能继续使用"], "need_handle"],
    ["data used up", { sub: { ...SUB, is_plan_runout: 1 } }, true, [...OK, ...PLAN, "您的套餐已用完，请进入个人页面重置流量，才能继续使用"], "need_handle"],
  ];
  for (const [what, s, signedIn, want, verdict] of table)
    it(what, async () => {
      service(s);
      const { commands } = profiles([OWN]);
      if (!signedIn) accountStore.set("login_api_auth", null);
      const { e, texts } = env();
      expect(await checkHost(e, HOST)).toBe(verdict);
      expect(texts()).toEqual(want);
      // None of these touches a profile; a host that ends the search is stored, one passed over is not.
      expect(commands).toEqual([]);
      expect(accountStore.get("api_host")).toBe(verdict === "continue" ? null : HOST);
    });

  it("a working host with the profile in order: updated, stored, and the rule-mode advice", async () => {
    service();
    const { commands } = profiles([OWN]);
    const { e, texts, pauses } = env();
    expect(await checkHost(e, HOST)).toBe("success");
    expect(texts()).toEqual([...OK, ...PLAN, "您的套餐流量正常，总额：100 GB，已用：40 GB", "开始旧订阅配置检查", "旧订阅配置更新成功", "旧订阅链接检测正常",
      "您现在是[规则模式]", "当前已选择节点：HK", expect.stringContaining("规则模式下")]);
    expect(commands).toEqual(["switch", "update"]);
    expect(pauses()).toBe(4);
    expect(accountStore.get("api_host")).toBe(HOST);
  });

  it("a profile without the account's token is deleted and a fresh one imported", async () => {
    service();
    const { state, commands } = profiles([{ ...OWN, url: `${HOST}/v2/sbs.php?tk=OLD` }]);
    const { e, texts, pauses } = env();
    expect(await checkHost(e, HOST)).toBe("success");
    expect(texts()).toEqual(expect.arrayContaining(["旧订阅配置TOKEN无效", "已删除旧订阅配置，全部旧订阅配置已删除", "开始新订阅配置导入",
      "默认订阅链接检查成功，可以正常访问", "新订阅配置并激活成功", "新订阅链接导入成功"]));
    expect(commands).toEqual(["delete own", "import", "rename", "switch"]);
    expect(state.items!.map((p) => [p.name, p.url])).toEqual([["TOLVANEVPN", `${HOST}/v2/sbs.php?tk=TK1`]]);
    expect(pauses()).toBe(5);
  });

  it("a failed activation logs its failure and moves on without storing the host", async () => {
    service();
    const { commands } = profiles([], "patch_profiles_config");
    const { e, lines } = env();
    expect(await checkHost(e, HOST)).toBe("continue");
    const tail = lines.slice(-2);
    expect(tail[0][0]).toBe("新订阅配置并激活失败：patch_profiles_config refused");
    expect(tail[0][1]).toBe("error");
    expect(tail[1][0]).toBe("当前接口订阅链接导入失败，更换下一个接口检测");
    expect(commands).toEqual(["import", "rename", "switch"]);
    expect(accountStore.get("api_host")).toBeNull();
  });

  it("both addresses failing: the second address is checked, then no address", async () => {
    service({ subscription: false });
    profiles([]);
    const { e, texts } = env();
    expect(await checkHost(e, HOST)).toBe("continue");
    expect(texts().slice(-5)).toEqual(["开始新订阅配置导入", "默认订阅链接检查失败，不能正常访问", "国内订阅链接检查失败，不能正常访问", "无有效订阅链接",
      "当前接口订阅链接导入失败，更换下一个接口检测"]);
  });
});

describe("the run", () => {
  it("no stored host: the empty host fails at once, then the list; a plain-http host is never asked", async () => {
    window.__TOLVANE_ACCOUNT_SETTINGS__ = { apiList: ["http://api.plain.test", HOST], cnSubUrl: "" };
    const { sent } = service();
    profiles([OWN]);
    const { e, texts } = env({ readMode: async () => "global" });
    expect(await runRepair(e)).toBe("success");
    expect(texts().slice(0, 9)).toEqual(["开始修复", "系统代理未开启", "TUN模式未开启", "开始检查当前接口", "基础接口检查失败", "当前接口不能使用，需要更换其它接口",
      "开始检查接口列表：1/2", "基础接口检查失败", "开始检查接口列表：2/2"]);
    expect(sent.some((r) => r.url.protocol === "http:")).toBe(false);
    // Global mode without a remembered selection: the two warnings and the need-handle ending.
    expect(texts().slice(-5)).toEqual(["您现在是[全局模式]", "全局模式下，您还未选择节点，需要手动选择节点", expect.stringContaining("不要选择[DIRECT]节点"),
      "故障修复成功，请按提示进行操作后，再返回首页开启VPN服务", "如果不会操作或操作后仍然存在问题，请联系在线客服获取帮助（右上角客服图标）"]);
  });

  it("switches turned off first; no host passing ends in failure", async () => {
    accountStore.set("api_host", HOST);
    service({ base: false });
    profiles([]);
    const off: string[] = [];
    const { e, texts } = env({
      systemProxyOn: () => true,
      switchSystemProxyOff: async () => void off.push("sysproxy"),
      tunOn: () => true,
      switchTunOff: async () => void off.push("tun"),
    });
    expect(await runRepair(e)).toBe("fail");
    expect(off).toEqual(["sysproxy", "tun"]);
    expect(texts()).toEqual(["开始修复", "系统代理已关闭", "TUN模式已关闭", "开始检查当前接口", "基础接口检查失败", "当前接口不能使用，需要更换其它接口",
      "故障修复失败，请联系在线客服获取帮助（右上角客服图标）"]);
  });
});

describe("Kept: the repair stores the host a signed-out user needs", () => {
  const DEAD = "https://dead.example.test";

  it("a dead stored host is replaced by the list's answering host, and the run reports success only then", async () => {
    accountStore.set("api_host", DEAD);
    accountStore.set("login_api_auth", null);
    window.__TOLVANE_ACCOUNT_SETTINGS__ = { apiList: [DEAD, HOST] };
    const { sent } = service({}, [HOST]);
    const { commands } = profiles([OWN]);
    const { e, lines } = env();
    expect(await runRepair(e)).toBe("success");
    expect(accountStore.get("api_host")).toBe(HOST);
    expect(lines.slice(-3)).toEqual([
      ["客户端没有登录，请先登录", "error"],
      ["故障修复成功，请按提示进行操作后，再返回首页开启VPN服务", "warning"],
      ["如果不会操作或操作后仍然存在问题，请联系在线客服获取帮助（右上角客服图标）", ""],
    ]);
    // Signed out: nothing of the account is asked, no profile is touched.
    expect(sent.filter((r) => r.url.searchParams.get("_action")?.startsWith("user_"))).toEqual([]);
    expect(commands).toEqual([]);
  });

  it("a storage that refuses the host ends the run as a failure, whatever the host check found", async () => {
    accountStore.set("login_api_auth", null);
    window.__TOLVANE_ACCOUNT_SETTINGS__ = { apiList: [HOST] };
    service();
    profiles([]);
    const setItem = Storage.prototype.setItem;
    const refusing = vi.spyOn(Storage.prototype, "setItem").mockImplementation(function (this: Storage, key: string, value: string) {
      if (key === "tolvanevpn:api_host") throw new DOMException("full", "QuotaExceededError");
      setItem.call(this, key, value);
    });
    const { e, texts } = env();
    try {
      expect(await runRepair(e)).toBe("fail");
    } finally {
      refusing.mockRestore();
    }
    expect(accountStore.get("api_host")).toBeNull();
    expect(texts().slice(-2)).toEqual(["客户端没有登录，请先登录", "故障修复失败，请联系在线客服获取帮助（右上角客服图标）"]);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { accountStore } from "@/services/prefixed-store";
import { accountSettings } from "@/features/account/api/account-settings";
import { apiClient, isSecureAddress } from "@/features/account/api/api-client";
import { probeApiHosts, recheckStoredHost, RECHECK_INTERVAL_MS, type ProbeMessage } from "@/features/account/api/host-probe";
import { siteConfig } from "@/features/account/api/site-config";
import { stubFetch } from "./fetch-double";

const HOST = "https://api.example.test";
const ok = (data: unknown = {}) => ({ body: ` ${JSON.stringify({ status: 200, message: "ok", data })}\n` });

beforeEach(() => accountStore.set("api_host", HOST));
afterEach(() => {
  vi.unstubAllGlobals();
  delete window.__TOLVANE_ACCOUNT_SETTINGS__;
  delete window.__TOLVANE_API_LIST__;
});

describe("the API hosts", () => {
  it("are the program's when it names some, the built-in ones otherwise, and a page's own over both", () => {
    expect(accountSettings().apiList[0]).toBe("https://api.tolvanevpn.com");
    window.__TOLVANE_API_LIST__ = Object.freeze(["http://127.0.0.1:41001"]);
    expect(accountSettings().apiList).toEqual(["http://127.0.0.1:41001"]);
    expect(accountSettings().kefuUrl).toContain("tolvanevpn.com/kefu.html");
    window.__TOLVANE_ACCOUNT_SETTINGS__ = { apiList: ["https://api.example.test"] };
    expect(accountSettings().apiList).toEqual(["https://api.example.test"]);
    delete window.__TOLVANE_ACCOUNT_SETTINGS__;
    window.__TOLVANE_API_LIST__ = [] as string[];
    expect(accountSettings().apiList).toHaveLength(4);
  });
});

describe("apiClient", () => {
  it("without a usable host answers null and sends nothing", async () => {
    const { sent } = stubFetch();
    for (const host of [null, "http://api.example.test", "ftp://api.example.test", "not a url"]) {
      accountStore.set("api_host", host);
      expect(await apiClient.get("user_getInfo")).toBeNull();
      expect(await apiClient.post("passport_login", { email: "a@b.c" })).toBeNull();
    }
    expect(await apiClient.get("user_getInfo", {}, "http://plain.example.test")).toBeNull();
    expect(sent).toEqual([]);
  });

  it("https and loopback http hosts carry credentials; other plain http does not", () => {
    const table: [string, boolean][] = [
      ["https://api.example.test:8443/prefix", true],
      ["http://127.0.0.1:4000", true],
      ["http://localhost:4000", true],
      ["http://[::1]:4000", true],
      ["http://api.example.test", false],
      ["http://127.0.0.1.example.test", false],
      ["file:///etc/passwd", false],
    ];
    for (const [address, want] of table) expect([address, isSecureAddress(address)]).toEqual([address, want]);
  });

  it("GET puts the action first and the parameters after it, leaving out undefined and sending null as text", async () => {
    const { sent } = stubFetch(() => ok());
    await apiClient.get("cart_getData", { plan_id: 3, price_type: undefined, user_email: null, note: "a b&c" });
    expect(sent).toHaveLength(1);
    expect(`${sent[0].url.origin}${sent[0].url.pathname}`).toBe(`${HOST}/v2/api.php`);
    expect([...sent[0].url.searchParams]).toEqual([["_action", "cart_getData"], ["plan_id", "3"], ["user_email", "null"], ["note", "a b&c"]]);
    expect(sent[0].cache).toBe("no-store");
  });

  it("POST sends a form body with the action in the address", async () => {
    const { sent } = stubFetch(() => ok());
    await apiClient.post("passport_register", { email: "u@x.io", password: "p&ss word", invite_code: "", gone: undefined });
    expect(sent[0].method).toBe("POST");
    expect(sent[0].url.search).toBe("?_action=passport_register");
    expect(sent[0].headers["content-type"]).toBe("application/x-www-form-urlencoded");
    expect([...new URLSearchParams(sent[0].body!)]).toEqual([["email", "u@x.io"], ["password", "p&ss word"], ["invite_code", ""]]);
  });

  it("Authorization is absent while the stored value is empty and verbatim otherwise", async () => {
    const { sent } = stubFetch(() => ok());
    for (const auth of [undefined, null, "", "tok en=="]) {
      if (auth === undefined) accountStore.remove("login_api_auth");
      else accountStore.set("login_api_auth", auth);
      await apiClient.get("user_getSubscribe");
      await apiClient.post("order_payOrder");
    }
    expect(sent.map((s) => s.headers.authorization ?? null)).toEqual([null, null, null, null, null, null, "tok en==", "tok en=="]);
  });

  it("answers the parsed body, an unchanged failure status, or null", async () => {
    const table: [string, { status?: number; body?: string } | "fail", unknown][] = [
      ["a success", ok({ api_auth: "x" }), { status: 200, message: "ok", data: { api_auth: "x" } }],
      ["a failure status in the body", { body: '{"status":403,"message":"expired","data":null}' }, { status: 403, message: "expired", data: null }],
      ["a body that is not JSON", { body: "<html>busy</html>" }, null],
      ["an empty body", { body: "" }, null],
      ["HTTP 500", { status: 500, body: '{"status":200}' }, null],
      ["HTTP 404", { status: 404, body: '{"status":200}' }, null],
      ["a network failure", "fail", null],
    ];
    for (const [what, reply, want] of table) {
      stubFetch(() => reply);
      expect([what, await apiClient.get("user_getInfo")]).toEqual([what, want]);
      expect([what, await apiClient.post("user_getInfo")]).toEqual([what, want]);
    }
  });

  it("an answer still open after 30 seconds is aborted and gives null", async () => {
    vi.useFakeTimers();
    // The action hangs; the host still answers the look that follows, so it stays and nothing is retried.
    const { sent } = stubFetch((req) => (req.url.pathname === "/v2/config.php" ? { body: '{"app_name":"S"}' } : "hang"));
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    let got: unknown = "pending";
    void apiClient.post("passport_login", {}).then((v) => (got = v));
    await vi.advanceTimersByTimeAsync(29_999);
    expect(got).toBe("pending");
    await vi.advanceTimersByTimeAsync(1);
    expect(got).toBeNull();
    expect(error).toHaveBeenCalledWith("error: ", "请求超时");
    expect(sent.map((s) => s.url.pathname)).toEqual(["/v2/api.php", "/v2/config.php"]);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("siteConfig", () => {
  const doc = { app_name: "Svc", kefu_url: "https://help.example.test/?m={$email}", home_url: "" };

  it("caches the base configuration for a day and never sends Authorization for it", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    accountStore.set("login_api_auth", "secret-token");
    const { sent } = stubFetch(() => ({ body: JSON.stringify(doc) }));
    expect(await siteConfig.getKefuUrl()).toBe(doc.kefu_url);
    expect(await siteConfig.getDownloadUrl()).toContain("/download.html");
    expect(await siteConfig.getHomeUrl()).toContain("_type=data");
    expect(sent).toHaveLength(1);
    expect(sent[0].url.pathname).toBe("/v2/config.php");
    expect(sent[0].headers.authorization).toBeUndefined();
    vi.setSystemTime(Date.now() + 86_401_000);
    await siteConfig.getKefuUrl();
    expect(sent).toHaveLength(2);
  });

  it("a document without app_name is not cached and every link takes its default", async () => {
    window.__TOLVANE_ACCOUNT_SETTINGS__ = { kefuUrl: "https://default.example.test/kefu", cnSubUrl: "https://sub.example.test/sub/{$token}" };
    const { sent } = stubFetch(() => ({ body: JSON.stringify({ kefu_url: "https://other.example.test" }) }));
    expect(await siteConfig.getKefuUrl()).toBe("https://default.example.test/kefu");
    expect(await siteConfig.getCnSubUrl()).toBe("https://sub.example.test/sub/{$token}");
    expect(sent).toHaveLength(2);
  });
});

describe("host probe", () => {
  const hosts = ["http://plain.example.test", "https://a.example.test", "https://b.example.test", "https://c.example.test", "https://d.example.test"];

  it("tries the hosts in order, skips a failed host's second check and stores the first that passes both", async () => {
    accountStore.remove("api_host");
    window.__TOLVANE_ACCOUNT_SETTINGS__ = { apiList: hosts };
    const { sent } = stubFetch((req) => {
      const base = req.url.pathname === "/v2/config.php";
      if (req.url.host === "a.example.test") return base ? { status: 502 } : ok({ app_url: "x" });
      if (req.url.host === "b.example.test") return base ? { body: '{"app_name":"S"}' } : { body: '{"status":200,"data":{}}' };
      return base ? { body: '{"app_name":"S"}' } : ok({ app_url: "https://svc", email_whitelist_suffix: ["x.io"] });
    });
    const said: ProbeMessage[] = [];
    expect(await probeApiHosts((m) => said.push(m), () => false)).toBe("https://c.example.test");
    expect(said.map((m) => m.text)).toEqual([
      "接口 1/4 基础检查失败", "接口 2/4 基础检查成功", "接口 2/4 配置检查失败", "接口 3/4 基础检查成功", "接口 3/4 配置检查成功",
    ]);
    expect(sent.map((s) => `${s.url.host}${s.url.pathname}`)).toEqual([
      "a.example.test/v2/config.php", "b.example.test/v2/config.php", "b.example.test/v2/api.php", "c.example.test/v2/config.php", "c.example.test/v2/api.php",
    ]);
    expect(sent.every((s) => s.headers.authorization === undefined)).toBe(true);
    expect(accountStore.get("api_host")).toBe("https://c.example.test");
    expect(JSON.parse(accountStore.get<string>("config_board")!)).toEqual({ app_url: "https://svc", email_whitelist_suffix: ["x.io"] });
  });

  it("stops after the check that was running when it is cancelled", async () => {
    accountStore.remove("api_host");
    window.__TOLVANE_ACCOUNT_SETTINGS__ = { apiList: hosts };
    let cancelled = false;
    const { sent } = stubFetch(() => {
      cancelled = true;
      return { status: 500 };
    });
    expect(await probeApiHosts(() => undefined, () => cancelled)).toBeNull();
    expect(sent).toHaveLength(1);
    expect(accountStore.get("api_host")).toBeNull();
  });
});

describe("Kept: the home page's look at the stored host", () => {
  const DEAD = "https://dead.example.test";
  const LIVE = "https://live.example.test";
  // The service on every host but the dead one, which refuses connections.
  const service = () =>
    stubFetch((req) => {
      if (req.url.origin === DEAD) return "fail";
      return req.url.pathname === "/v2/config.php" ? { body: '{"app_name":"S"}' } : ok({ app_url: "https://svc" });
    });
  const asked = (sent: { url: URL }[]) => sent.map((s) => `${s.url.host}${s.url.pathname}`);

  beforeEach(() => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    window.__TOLVANE_ACCOUNT_SETTINGS__ = { apiList: [DEAD, LIVE] };
  });

  it("a host that answers stays, and is asked again only after the interval", async () => {
    vi.useFakeTimers({ now: 1_000_000, toFake: ["Date"] });
    accountStore.set("api_host", LIVE);
    const { sent } = service();
    expect(await recheckStoredHost()).toBeNull();
    expect(await recheckStoredHost()).toBeNull();
    expect(asked(sent)).toEqual(["live.example.test/v2/config.php"]);
    vi.setSystemTime(1_000_000 + RECHECK_INTERVAL_MS);
    expect(await recheckStoredHost()).toBeNull();
    expect(sent).toHaveLength(2);
    expect(accountStore.get("api_host")).toBe(LIVE);
  });

  it("a host that refuses connections is replaced by the first host of the list that passes both checks", async () => {
    accountStore.set("api_host", DEAD);
    const { sent } = service();
    // Two looks at once share one probe.
    const [first, second] = await Promise.all([recheckStoredHost(), recheckStoredHost()]);
    expect([first, second]).toEqual([LIVE, LIVE]);
    expect(accountStore.get("api_host")).toBe(LIVE);
    expect(asked(sent)).toEqual(["dead.example.test/v2/config.php", "dead.example.test/v2/config.php", "live.example.test/v2/config.php", "live.example.test/v2/api.php"]);
  });

  it("with no host answering the stored one stays, and the probe does not run again within the interval", async () => {
    accountStore.set("api_host", DEAD);
    window.__TOLVANE_ACCOUNT_SETTINGS__ = { apiList: [DEAD] };
    const { sent } = service();
    expect(await recheckStoredHost()).toBeNull();
    expect(await recheckStoredHost()).toBeNull();
    expect(accountStore.get("api_host")).toBe(DEAD);
    expect(sent).toHaveLength(2);
  });

  it("a host stored meanwhile (by the fault repair) is not replaced", async () => {
    accountStore.set("api_host", DEAD);
    stubFetch((req) => {
      if (req.url.origin === DEAD) {
        // While the dead host's check runs, the repair stores another host.
        accountStore.set("api_host", "https://repaired.example.test");
        return "fail";
      }
      return req.url.pathname === "/v2/config.php" ? { body: '{"app_name":"S"}' } : ok({ app_url: "https://svc" });
    });
    expect(await recheckStoredHost()).toBeNull();
    expect(accountStore.get("api_host")).toBe("https://repaired.example.test");
  });
});

describe("AsWritten: an account call whose stored host does not answer", () => {
  const DEAD = "https://dead.example.test";
  const LIVE = "https://live.example.test";
  const down = new Set<string>();
  // The service on every host of the list; a host in `down` refuses connections.
  const service = () =>
    stubFetch((req) => {
      if (down.has(req.url.origin)) return "fail";
      return req.url.pathname === "/v2/config.php" ? { body: '{"app_name":"S"}' } : ok({ app_url: "https://svc", on: req.url.host });
    });
  const asked = (sent: { method: string; url: URL }[]) => sent.map((s) => `${s.method} ${s.url.host}${s.url.pathname}`);

  beforeEach(() => {
    down.clear();
    down.add(DEAD);
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    window.__TOLVANE_ACCOUNT_SETTINGS__ = { apiList: [DEAD, LIVE] };
    accountStore.set("api_host", DEAD);
  });

  it("probes the list, stores the host that answers and makes the call once more there, the same call", async () => {
    accountStore.set("login_api_auth", "Bearer kept");
    const { sent } = service();
    const got = await apiClient.post("passport_login", { email: "a@b.c", password: "pw" });
    expect(got?.data).toEqual({ app_url: "https://svc", on: "live.example.test" });
    expect(accountStore.get("api_host")).toBe(LIVE);
    expect(asked(sent)).toEqual([
      "POST dead.example.test/v2/api.php", "GET dead.example.test/v2/config.php", "GET dead.example.test/v2/config.php",
      "GET live.example.test/v2/config.php", "GET live.example.test/v2/api.php", "POST live.example.test/v2/api.php",
    ]);
    const [first, again] = [sent[0], sent[5]];
    expect([again.url.search, again.body, again.headers.authorization]).toEqual([first.url.search, first.body, "Bearer kept"]);
    // The host that answers is used from now on, without another probe.
    expect((await apiClient.get("user_getInfo"))?.data).toMatchObject({ on: "live.example.test" });
    expect(sent).toHaveLength(7);
  });

  it("even when the home page looked at the host a moment before it went away", async () => {
    down.clear();
    const { sent } = service();
    expect(await recheckStoredHost()).toBeNull();
    down.add(DEAD);
    expect((await apiClient.get("user_getInfo"))?.data).toMatchObject({ on: "live.example.test" });
    expect(accountStore.get("api_host")).toBe(LIVE);
    expect(asked(sent).at(-1)).toBe("GET live.example.test/v2/api.php");
  });

  it("calls that fail together share one probe, and each is made once more", async () => {
    const { sent } = service();
    const got = await Promise.all([apiClient.get("user_getInfo"), apiClient.post("user_getSubscribe"), apiClient.get("notice_fetch")]);
    expect(got.map((g) => g?.data)).toEqual(Array(3).fill({ app_url: "https://svc", on: "live.example.test" }));
    expect(asked(sent).filter((a) => a === "GET live.example.test/v2/config.php")).toHaveLength(1);
    expect(asked(sent).filter((a) => a.includes("live.example.test/v2/api.php"))).toHaveLength(4);
  });

  it("gives null, keeps the stored host and probes nothing else when no host or the retry does not answer, or the host does", async () => {
    // No host of the list answers: the stored one stays, and the next call probes again.
    down.add(LIVE);
    let { sent } = service();
    expect(await apiClient.post("passport_login")).toBeNull();
    expect(accountStore.get("api_host")).toBe(DEAD);
    const once = sent.length;
    expect(await apiClient.post("passport_login")).toBeNull();
    expect(sent).toHaveLength(2 * once);

    // The host that passed the probe goes away before the retry: one retry only.
    down.delete(LIVE);
    ({ sent } = stubFetch((req) => {
      if (down.has(req.url.origin)) return "fail";
      if (req.url.pathname === "/v2/config.php") return { body: '{"app_name":"S"}' };
      if (req.url.search.includes("config_getConfig")) {
        down.add(LIVE);
        return ok({ app_url: "https://svc" });
      }
      return ok();
    }));
    expect(await apiClient.post("passport_login")).toBeNull();
    expect(asked(sent).filter((a) => a.startsWith("POST"))).toEqual(["POST dead.example.test/v2/api.php", "POST live.example.test/v2/api.php"]);

    // A host that answers its base check keeps its place: the failure was the call's own.
    accountStore.set("api_host", DEAD);
    down.clear();
    ({ sent } = stubFetch((req) => (req.url.pathname === "/v2/config.php" ? { body: '{"app_name":"S"}' } : "fail")));
    expect(await apiClient.post("passport_login")).toBeNull();
    expect(asked(sent)).toEqual(["POST dead.example.test/v2/api.php", "GET dead.example.test/v2/config.php"]);

    // A host the caller names is its own: its failure probes nothing.
    ({ sent } = stubFetch(() => "fail"));
    expect(await apiClient.get("user_getInfo", {}, "https://named.example.test")).toBeNull();
    expect(sent).toHaveLength(1);
  });
});

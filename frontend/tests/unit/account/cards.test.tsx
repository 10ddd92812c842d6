import { fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router-dom";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

import { accountStore } from "@/services/prefixed-store";
import { balanceText, displayName, planCard, userInfoRow } from "@/features/account/api/account-summaries";
import { refreshHomeData } from "@/features/account/api/home-data";
import { kefuAddress } from "@/features/account/api/kefu-address";
import { sanitizeHtml } from "@/features/account/api/sanitize-html";
import { groupSites, siteAddress } from "@/features/account/api/site-directory";
import { NewsInfoCard } from "@/features/account";
import { loadEnglish } from "../settings/page-fixture";
import { stubFetch } from "./fetch-double";

beforeAll(loadEnglish);
afterEach(() => {
  vi.unstubAllGlobals();
  delete window.__TOLVANE_ACCOUNT_SETTINGS__;
});

const k = "home.components.userInfo.";
const named = (name: string) => ({ plan: { name } });

describe("home account card", () => {
  it("each summary gives its title, red text and buttons", () => {
    const table: [string, object, object][] = [
      ["no plan", { plan_id: 0 }, { title: `${k}titleNoPlan`, text: `${k}textNoPlan`, buttons: [{ label: `${k}btnBuy`, path: "/plans" }] }],
      ["trial expired", { plan_id: 2, ...named("Trial"), is_plan_try: 1, is_plan_expire: 1 }, { title: "Trial", text: `${k}textTryExpire`, buttons: [{ label: `${k}btnBuy`, path: "/plans" }] }],
      ["trial used up", { plan_id: 2, ...named("Trial"), is_plan_try: true, is_plan_runout: true }, { title: "Trial", text: `${k}textTryRunout`, buttons: [{ label: `${k}btnBuy`, path: "/plans" }] }],
      ["paid expired", { plan_id: 7, ...named("Pro"), is_plan_expire: true, is_plan_runout: true }, { title: "Pro", text: `${k}textPlanExpire`, buttons: [{ label: `${k}btnRenew`, path: "/cart", state: { planId: 7 } }] }],
      ["paid used up", { plan_id: 7, ...named("Pro"), is_plan_runout: true }, { title: "Pro", text: `${k}textPlanRunout`, buttons: [{ label: `${k}btnReset`, path: "/cart", state: { planId: 7, priceType: "reset" } }] }],
      ["valid", { plan_id: 7, ...named("Pro") }, { title: null, text: null, buttons: [], vpn: true }],
      ["valid trial", { plan_id: 2, ...named("Trial"), is_plan_try: true }, { title: null, text: null, buttons: [], vpn: true }],
    ];
    for (const [what, summary, want] of table) expect([what, userInfoRow(summary)]).toEqual([what, expect.objectContaining(want)]);
  });
});

describe("user centre plan card", () => {
  const paid = { plan_id: 9, plan_name: "Pro" };
  const labels = (data: object) => planCard(data).buttons.map((b) => `${b.label.replace("user.page.", "")}:${b.variant}`);

  it("a paid plan above 90 % shows reset, renew and change with the note; at 90 % renew and change", () => {
    expect(labels({ ...paid, plan_used_rate: 95 })).toEqual(["btnReset:contained", "btnRenew:outlined", "btnChange:outlined"]);
    expect(planCard({ ...paid, plan_used_rate: 95 }).note).toBe("user.page.textReset");
    expect(planCard({ ...paid, plan_used_rate: 95 }).buttons[0].state).toEqual({ planId: 9, priceType: "reset" });
    expect(labels({ ...paid, plan_used_rate: 90 })).toEqual(["btnRenew:contained", "btnChange:outlined"]);
    expect(planCard({ ...paid, plan_used_rate: 90 }).note).toBeUndefined();
    expect(labels({ ...paid, plan_used_rate: 99, is_plan_expire: true })).toEqual(["btnRenew:contained", "btnChange:outlined"]);
  });

  it("the usage block or the state's red text, by plan state", () => {
    const table: [object, string | null, string][] = [
      [{ plan_id: 0 }, "user.page.noPlanText", "user.page.noPlanTitle"],
      [{ plan_id: -1 }, "user.page.noPlanText", "user.page.noPlanTitle"],
      [{ ...paid }, null, "Pro"],
      [{ ...paid, is_plan_runout: 1 }, "user.page.planRunout", "Pro"],
      [{ ...paid, is_plan_runout: 1, is_plan_expire: 1 }, "user.page.planExpire", "Pro"],
      [{ plan_id: 1, plan_name: "Try", is_plan_try: 1 }, null, "Try"],
      [{ plan_id: 1, plan_name: "Try", is_plan_try: 1, is_plan_runout: 1 }, "user.page.tryPlanRunout", "Try"],
      [{ plan_id: 1, plan_name: "Try", is_plan_try: 1, is_plan_expire: 1 }, "user.page.tryPlanExpire", "Try"],
    ];
    for (const [data, warning, title] of table) expect(planCard(data)).toEqual(expect.objectContaining({ warning, title }));
  });

  it("display names and balances", () => {
    expect(displayName("user@mail.example")).toBe("User");
    expect(displayName("aNN.b@x.io")).toBe("ANN.b");
    expect(displayName("")).toBe("");
    expect([0, -3, "0.00", null, undefined, "x", 12.5, "8"].map(balanceText)).toEqual(["0", "0", "0", "0", "0", "0", "￥12.5", "￥8"]);
  });
});

describe("news card", () => {
  const news = (title: string, extra: object = {}) => ({ banner_list: [], news_list: [{ title, ...extra }] });

  it("keeps formatting and drops scripts, handlers, frames and links that are not http(s)", () => {
    const table: [string, string][] = [
      ['<b>New</b> <i>servers</i><script>window.hit=1</script>', "<b>New</b> <i>servers</i>"],
      ['<span style="color:red" onclick="window.hit=1">Sale</span>', "<span>Sale</span>"],
      ['<img src=x onerror="window.hit=1">', '<img src="x">'.replace(' src="x"', "")],
      ['<a href="javascript:alert(1)">go</a>', "<a>go</a>"],
      ['<a href="https://svc.example.test/n">go</a>', '<a href="https://svc.example.test/n">go</a>'],
      ['<iframe src="https://evil.example.test"></iframe>ok', "ok"],
    ];
    for (const [markup, want] of table) expect([markup, sanitizeHtml(markup)]).toEqual([markup, want]);
  });

  it("renders a title without its script and handler, and an entry without links does nothing", () => {
    const go = vi.fn();
    render(
      <MemoryRouter>
        <Routes>
          <Route path="/" element={<NewsInfoCard data={news('<b onmouseover="window.hit=1">Hi</b><script>window.hit=2</script>')} />} />
          <Route path="*" element={<p onClick={go}>moved</p>} />
        </Routes>
      </MemoryRouter>,
    );
    const title = screen.getByTestId("news-title");
    expect(title.innerHTML).toBe("<b>Hi</b>");
    fireEvent.mouseOver(title.firstChild as Element);
    fireEvent.click(title);
    expect((window as { hit?: number }).hit).toBeUndefined();
    expect(screen.queryByText("moved")).toBeNull();
    expect(getComputedStyle(title).cursor).toBe("default");
  });
});

describe("sites and customer service", () => {
  it("groups sites in key order, skipping unknown keys; a site with detail opens on the icon base's origin", () => {
    window.__TOLVANE_ACCOUNT_SETTINGS__ = { sourceTag: "desk", navDetailUrl: "https://nav.example.test" };
    const groups = groupSites({
      site_list: [{ key: "a", name: "A", link: "https://a.example" }, { key: "b", name: "B", link: "https://b.example", detail: 1 }],
      group_list: [{ name: "G", site_keys: ["b", "zz", "a"] }],
    });
    expect(groups).toEqual([{ name: "G", site_list: [expect.objectContaining({ key: "b" }), expect.objectContaining({ key: "a" })] }]);
    expect(groupSites({ site_list: [] })).toEqual([]);
    const [b, a] = groups[0].site_list;
    expect(siteAddress(b, "https://icons.example.test:8443/img/")).toBe("https://icons.example.test:8443/detail-b.html?from=desk");
    expect(siteAddress(b, "not an address")).toBe("https://nav.example.test/detail-b.html?from=desk");
    expect(siteAddress(a, "https://icons.example.test/")).toBe("https://a.example");
  });

  it("fills in the address signed in and a guest identity signed out; a non-web address gives the default link", () => {
    window.__TOLVANE_ACCOUNT_SETTINGS__ = { kefuUrl: "https://help.example.test/kefu.html?from=d&e={$email}", guestMailDomain: "guest.example" };
    const link = "https://chat.example.test/?email={$email}";
    expect(new URL(kefuAddress(link, true, "ann@mail.example")).searchParams.get("email")).toBe("ann@mail.example");
    expect(new URL(kefuAddress(link, false, "", 1700000000000)).searchParams.get("email")).toBe("guest_1700000000000@guest.example");
    for (const bad of ["javascript:alert('{$email}')", "file:///etc/passwd", "data:text/html,hi", ""])
      expect(new URL(kefuAddress(bad, true, "ann@mail.example")).origin).toBe("https://help.example.test");
  });
});

describe("home data", () => {
  const body = JSON.stringify({ status: 200, data: { reg_text: "join", news_list: [] } });

  it("is fetched once within 600 seconds per view; signing in uses the other view's time", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    accountStore.set("api_host", "https://api.example.test");
    accountStore.set("login_api_auth", "AUTH");
    const { sent } = stubFetch(() => ({ body }));
    accountStore.set("login_api_auth", "");
    expect(await refreshHomeData()).toEqual({ reg_text: "join", news_list: [] });
    vi.setSystemTime(Date.now() + 599_000);
    expect(await refreshHomeData()).toBeNull();
    accountStore.set("login_api_auth", "AUTH");
    await refreshHomeData();
    vi.setSystemTime(Date.now() + 2_000);
    accountStore.set("login_api_auth", "");
    await refreshHomeData();
    expect(sent.map((s) => s.url.searchParams.get("is_login"))).toEqual(["0", "1", "0"]);
    expect(sent.every((s) => s.headers.authorization === undefined)).toBe(true);
    expect(JSON.parse(accountStore.get<string>("home_data")!)).toEqual({ reg_text: "join", news_list: [] });
  });

  it("a body without data alerts; other failures are silent and change nothing", async () => {
    accountStore.set("api_host", "https://api.example.test");
    const alert = vi.spyOn(window, "alert").mockImplementation(() => undefined);
    for (const reply of [{ status: 500, body }, { body: "{not json, but has data" }] as const) {
      stubFetch(() => reply);
      expect(await refreshHomeData()).toBeNull();
    }
    expect(alert).not.toHaveBeenCalled();
    stubFetch(() => ({ body: '{"status":500}' }));
    expect(await refreshHomeData()).toBeNull();
    expect(alert).toHaveBeenCalledWith("接口请求失败");
    expect(accountStore.get("home_data")).toBeNull();
  });
});

// Plans, cart, orders and the fault repair against the real back end: the program in its headless
// shell (its Sidecar the stand-in core beside it, its profile commands its own) in a private home,
// and the stand-in web API on three loopback ports (one failing the base check, one failing the
// configuration check, one serving). The pay page the cart opens is read back from the shell's
// opener model through its test switch. Saves the plans, the cart, the orders in each state and the
// repair log under OUT_DIR.
// Usage: node shop-program.mjs PROGRAM WEB_API_PROGRAM OUT_DIR
import { join } from "node:path";
import { checks } from "./checks.mjs";
import { launchChromium } from "./chromium.mjs";
import { freePort } from "./loopback-server.mjs";
import { callsSettled, privateProgramHome, startHeadlessProgram, watchedPage } from "./program-process.mjs";
import { submitSignIn } from "./account-steps.mjs";
import { recordRequests, requestsSettled, sleep, until } from "./standin-core.mjs";
import { programPage, signIn as signInAt, startWebApi } from "./web-api-process.mjs";

const [program, webApiProgram, outDir] = process.argv.slice(2);
if (!program || !webApiProgram || !outDir) {
  console.error("usage: shop-program.mjs PROGRAM WEB_API_PROGRAM OUT_DIR");
  process.exit(2);
}
const { check, finish } = checks("plans, cart, orders and repair against the program");

const { env, children } = privateProgramHome("tolvane-shop-program-", undefined, { mixedPort: await freePort() });
env.TOLVANE_HEADLESS_TEST_SWITCH = "1";

const { hosts, api: API, call: webApiCall } = await startWebApi(webApiProgram, children);
const record = () => webApiCall("GET", "/test/record");
const resetRecord = () => webApiCall("POST", "/test/reset-record");
const actions = async () => (await record()).map((r) => r.query._action ?? r.form?._action ?? r.path);
const SETTINGS = { apiList: [hosts[0], API], cnSubUrl: `${API}/sub/{$token}`, kefuUrl: `${API}/kefu.html?email={$email}`, sourceTag: "desktop" };
const EMAIL = "user@tolvane.test";

let started;
const { context, close: closeChromium } = await launchChromium();
try {
  started = await startHeadlessProgram(program, env, children);
  const base = new URL(started.url);
  const opened = async () => (await fetch(`${base.origin}/test/opened${base.search}`)).json();
  await context.addInitScript((s) => (window.__TOLVANE_ACCOUNT_SETTINGS__ = s), SETTINGS);
  const { page, errors, calls } = await watchedPage(context);
  page.on("dialog", (d) => d.dismiss().catch(() => {}));
  const { go, invoke, store, stored } = programPage(page, base);
  const serviceProfiles = async () => ((await invoke("get_profiles")).items ?? []).filter((p) => p.name === "TOLVANEVPN");
  const shot = (name) => page.screenshot({ path: join(outDir, `shop-${name}.png`) });
  const signIn = () => signInAt(store, API, EMAIL);
  // Buys the plan's period from the plans page and pays on the provider's page: the new order's number.
  const placeOrder = async (plan, type) => {
    await go("/plans");
    await page.locator(`[data-plan='${plan}'] [data-type='${type}'] [data-testid=buy]`).click();
    await page.getByTestId("pay-button").waitFor();
    await page.getByTestId("pay-button").click();
    await page.getByTestId("shop-dialog").getByText("Awaiting Payment").waitFor();
    const answer = await fetch(`${API}/v2/api.php?_action=order_getList`, { headers: { authorization: await stored("login_api_auth") } }).then((r) => r.json());
    return answer.data.list[0].trade_no;
  };

  await go("/");
  await page.waitForFunction(() => !!window.__TOLVANE_BRIDGE__, null);
  await store({ api_host: API });

  // 0. A link inside a news title leaves the program's pages: the opener gets it, the window stays.
  {
    await go("/");
    const link = page.getByTestId("news-title").locator("a", { hasText: "线路说明" });
    await link.waitFor();
    const before = page.url();
    await link.click();
    await until("the opener asked", async () => (await opened()).includes(`${API}/news/routes.html`)).catch(() => null);
    check((await opened()).includes(`${API}/news/routes.html`), `the news link went to the opener (${JSON.stringify(await opened())})`);
    check(page.url() === before && (await page.getByTestId("news-card").count()) === 1, `the window keeps its page (${page.url()})`);
    check(await page.evaluate(() => !!window.__TOLVANE_BRIDGE__), "the bridge is still there");
  }

  // 1. Plans signed out: the hidden and the unsold plan are not listed, the markup runs no script,
  // and buying leads to the sign-in without a request.
  {
    await resetRecord();
    await go("/plans");
    await page.getByTestId("plan-card").first().waitFor();
    const plans = await page.getByTestId("plan-card").evaluateAll((els) => els.map((e) => e.dataset.plan));
    check(JSON.stringify(plans) === JSON.stringify(["3", "4"]), `plans without show or sell are not listed (${plans})`);
    const markup = await page.getByTestId("plan-content").evaluateAll((els) => els.map((e) => e.innerHTML).join(""));
    check(!/script|onerror|javascript:/i.test(markup) && markup.includes("<b>100 GB</b>"), "the descriptions keep their formatting without the script");
    check(await page.evaluate(() => window.__planHacked === undefined), "no script of a description ran");
    await shot("plans");
    await resetRecord();
    const requested = recordRequests(page);
    await page.getByTestId("buy").first().click();
    await page.waitForURL(/\/login/);
    await requestsSettled(page, requested);
    const sent = await actions();
    check(!sent.some((a) => /cart|order/.test(a)) && !requested.some((u) => /cart|order/.test(u)),
      `buying signed out goes to /login and sends nothing to the shop (${sent})`);
  }

  // 2. Signed in with a plan: the user centre imports the service profile through the program.
  await signIn();
  await go("/user");
  await until("the service profile", async () => (await serviceProfiles()).length === 1);
  check(true, "the user centre imported TOLVANEVPN through the program");

  // 3. Create and pay with the provider's page; then completed with update_profile.
  let tradeNo;
  {
    await go("/plans");
    await page.locator("[data-plan='4'] [data-type='month'] [data-testid=buy]").click();
    await page.waitForURL(/\/cart/);
    await page.getByTestId("cart-cost").waitFor();
    const methods = await page.getByTestId("method-row").allTextContents();
    check(JSON.stringify(methods) === JSON.stringify(["支付宝", "微信支付"]), `a method named with 失败 is not listed (${methods})`);
    check((await page.getByTestId("pay-button").textContent()) === "Proceed to Pay ¥206.50", "the cart's total carries the first method's fee");
    await shot("cart");
    await page.getByTestId("pay-button").click();
    const dialog = page.getByTestId("shop-dialog");
    await dialog.getByText("Awaiting Payment").waitFor();
    await until("the pay page opened", async () => (await opened()).some((u) => u.includes("/pay.html?trade_no="))).catch(() => null);
    const urls = await opened();
    const pay = urls.find((u) => u.includes("/pay.html?trade_no="));
    tradeNo = pay && new URL(pay).searchParams.get("trade_no");
    check(!!pay && pay.startsWith(`${API}/pay.html`), `the opener model recorded the pay_url (${urls})`);
    await shot("cart-awaiting-payment");
    await dialog.getByRole("button", { name: "View Payment Status" }).click();
    await page.waitForURL(/\/order-detail/);
    await page.getByTestId("pay-button").waitFor();
    check((await page.getByTestId("close-order").count()) === 1, "the dialog leads to the pending order");
    await shot("order-pending");

    const before = (await record()).filter((r) => r.path === "/v2/sbs.php").length;
    const updatedBefore = (await serviceProfiles())[0]?.updated;
    await webApiCall("POST", "/test/order", { trade_no: tradeNo, status: 3, update_profile: true, show_repair: true });
    await sleep(1100);
    await page.reload();
    await page.getByTestId("detail-state").waitFor();
    check((await page.getByTestId("state-name").textContent()) === "Completed", "reloading shows the completed order");
    check((await page.getByTestId("cost-total").textContent())?.startsWith("Amount Paid"), "a completed order shows the amount paid");
    // The web API's record shows the download as it is served; the program saves the profile after it.
    await until("the service profile updated", async () =>
      (await record()).filter((r) => r.path === "/v2/sbs.php").length > before && (await serviceProfiles())[0]?.updated !== updatedBefore)
      .catch(() => null);
    const after = (await serviceProfiles())[0]?.updated;
    check((await record()).filter((r) => r.path === "/v2/sbs.php").length > before && after !== updatedBefore,
      `the completed order with update_profile updated TOLVANEVPN (${updatedBefore} -> ${after})`);
    await shot("order-completed");
  }

  // 4. A cart while an unpaid order exists offers only the way to it; that order is then cancelled.
  {
    await placeOrder(3, "month");
    const dialog = page.getByTestId("shop-dialog");
    await go("/plans");
    await page.locator("[data-plan='3'] [data-type='year'] [data-testid=buy]").click();
    await dialog.getByRole("heading", { name: "Unpaid Order" }).waitFor();
    const buttons = await dialog.getByRole("button").allTextContents();
    check(JSON.stringify(buttons) === JSON.stringify(["View order"]), `the cart with an unpaid order offers only the way to it (${buttons})`);
    await page.keyboard.press("Escape");
    check(await dialog.isVisible(), "the dialog stays on Escape");
    await shot("cart-unpaid-order");
    await dialog.getByRole("button", { name: "View order" }).click();
    await page.waitForURL(/\/order-detail/);
    await page.getByTestId("close-order").click();
    await dialog.getByRole("button", { name: "Cancel Order" }).click();
    await page.getByTestId("detail-state").waitFor();
    check((await page.getByTestId("state-name").textContent()) === "Cancelled", "cancelling a pending order shows it cancelled");
    await shot("order-cancelled");
  }

  // 5. The order list in every state, and the detail of the two the service sets.
  {
    await webApiCall("POST", "/test/order", { trade_no: await placeOrder(3, "quarter"), status: 1 });
    await webApiCall("POST", "/test/order", { trade_no: await placeOrder(4, "year"), status: 4 });
    await placeOrder(3, "month");
    await go("/order-index");
    await page.getByTestId("order-table").waitFor();
    const states = await page.getByTestId("order-status").allTextContents();
    check(["Pending", "Activating", "Cancelled", "Completed", "Offset"].every((s) => states.includes(s)), `the list shows every state (${states})`);
    const money = await page.getByTestId("order-money").allTextContents();
    check(money.every((m) => /^¥\d+\.\d\d$/.test(m)), `the list's amounts have two decimals (${money})`);
    await shot("orders");
    for (const [status, name] of [[1, "Activating"], [4, "Offset"]]) {
      const row = page.getByTestId("order-row").filter({ has: page.getByTestId("order-status").getByText(name, { exact: true }) }).first();
      await row.getByRole("button", { name: "View" }).click();
      await page.getByTestId("detail-state").waitFor();
      check((await page.getByTestId("state-name").textContent()) === name, `the detail of state ${status} reads ${name}`);
      await shot(`order-${name.toLowerCase()}`);
      await go("/order-index");
      await page.getByTestId("order-table").waitFor();
    }
  }

  const repairLines = async () => page.getByTestId("repair-text").allTextContents();
  const runRepair = async () => {
    await go("/repair");
    await page.getByTestId("repair-start").click();
    await until("the repair's end", async () => (await page.getByTestId("repair-done").textContent()) !== "Repairing...", 120000);
    return repairLines();
  };

  // 6. Repair signed out: no host stored; the empty host first, then the list; the host that answers
  //    is stored. Then a stored host that refuses connections: the repair replaces it, and the
  //    sign-in page signs in on the new one.
  {
    const auth = await stored("login_api_auth");
    await store({ login_api_auth: null, api_host: null });
    const lines = await runRepair();
    check(lines[4] === "基础接口检查失败" && lines[5] === "当前接口不能使用，需要更换其它接口" && lines.includes("开始检查接口列表：1/2"),
      `with no stored host the empty host is checked first, then the list (${lines.slice(3, 8)})`);
    check(lines.includes("客户端没有登录，请先登录") && lines.at(-2) === "故障修复成功，请按提示进行操作后，再返回首页开启VPN服务",
      "signed out the run ends with 客户端没有登录，请先登录 and the need-handle lines");
    check((await stored("api_host")) === API, "Kept: the signed-out repair stores the host that answers");
    await shot("repair-signed-out");

    await store({ api_host: `http://127.0.0.1:${await freePort()}` });
    const again = await runRepair();
    check(again[4] === "基础接口检查失败" && again[5] === "当前接口不能使用，需要更换其它接口" && (await stored("api_host")) === API,
      `Kept: a stored host that refuses connections is replaced by the repair (${again.slice(3, 8)})`);
    await go("/login");
    const outcome = await submitSignIn(page, EMAIL);
    check(outcome === "signed in", `Kept: sign-in works after the repair (${outcome})`);
    await store({ login_api_auth: auth, api_host: API });
  }

  // 7. A new subscription token: the old profile is deleted and replaced; in global mode without a
  // remembered selection the run ends with the two warnings and the need-handle lines.
  {
    const old = (await serviceProfiles())[0];
    const { data } = await webApiCall("POST", "/test/new-token", { email: EMAIL });
    await invoke("patch_clash_mode", { payload: "global" });
    const lines = await runRepair();
    const now = await serviceProfiles();
    check(lines.includes("旧订阅配置TOKEN无效") && lines.includes("新订阅配置并激活成功") && now.length === 1 && now[0].uid !== old.uid
      && now[0].url.includes(data.token), `a profile lacking the new token is deleted and replaced (${lines.filter((l) => l.includes("订阅"))})`);
    check(lines.includes("全局模式下，您还未选择节点，需要手动选择节点") && lines.some((l) => l.includes("不要选择[DIRECT]节点"))
      && lines.at(-2) === "故障修复成功，请按提示进行操作后，再返回首页开启VPN服务", `global mode without a selection ends with the warnings (${lines.slice(-5)})`);
    check((await stored("api_host")) === API, "a successful host check stores the host");
    await page.getByTestId("repair-log").screenshot({ path: join(outDir, "shop-repair-log.png") });
    await shot("repair");
    await invoke("patch_clash_mode", { payload: "rule" });
  }

  await callsSettled(page, calls);
  check(errors.length === 0, `no page errors ${errors.join("; ")}`);
} catch (e) {
  check(false, `${e?.stack ?? e}`);
  await context.pages()[0]?.screenshot({ path: join(outDir, "shop-failure.png") }).catch(() => null);
} finally {
  await closeChromium();
  started?.child.kill("SIGTERM");
}
finish();

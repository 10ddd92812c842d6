// The account section against the real back end: the program in its headless shell in a temporary
// home (its own Sidecar with the stand-in core beside it, its own key store for the system proxy),
// and the stand-in web API on three loopback ports. The page probes the hosts, signs in, registers,
// imports the account's subscription through the program's profile commands (read back from
// "profiles.yaml"), switches the system proxy through the program and logs out; opened addresses
// are read from the page's own calls to the shell's opener.
// Saves OUT_DIR/account-program-*.png.
// Usage: node account-program.mjs PROGRAM WEB_API_PROGRAM OUT_DIR
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import YAML from "yaml";
import { IMPORT_FAILED, PASSWORD, PLAN_STATES, PROBE_LINES, signIn as signInAt, startWebApi, storeEntries, storedEntries, useAccountSettings } from "./account-steps.mjs";
import { checks } from "./checks.mjs";
import { launchChromium } from "./chromium.mjs";
import { freePort } from "./loopback-server.mjs";
import { privateProgramHome, startHeadlessProgram } from "./program-process.mjs";
import { recordRequests, requestsSettled, until } from "./standin-core.mjs";

const [program, webApiProgram, outDir] = process.argv.slice(2);
if (!program || !webApiProgram || !outDir) {
  console.error("usage: account-program.mjs PROGRAM WEB_API_PROGRAM OUT_DIR");
  process.exit(2);
}
const { check, finish } = checks("account section against the program");

const { home, env, children } = privateProgramHome("tolvane-account-program-", undefined, { mixedPort: await freePort() });
const { hosts, API, knobs, record, resetRecord, settings } = await startWebApi(webApiProgram);

const profilesFile = () => (existsSync(join(home, "profiles.yaml")) ? YAML.parse(readFileSync(join(home, "profiles.yaml"), "utf8")) ?? {} : {});
const zeltoFile = () => YAML.parse(readFileSync(join(home, "zelto.yaml"), "utf8")) ?? {};
const service = () => (profilesFile().items ?? []).filter((p) => p.name === "TOLVANEVPN");
const listed = () => JSON.stringify({ current: profilesFile().current ?? null, uids: (profilesFile().items ?? []).map((p) => p.uid) });
const shot = (page, name) => page.screenshot({ path: join(outDir, `account-program-${name}.png`) });

let child = null;
let out = "";
const { context, close: closeChromium } = await launchChromium();
const errors = [];
try {
  const started = await startHeadlessProgram(program, env, children);
  child = started.child;
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (out += d));
  const base = new URL(started.url).origin;
  // The shell's token becomes the page's session cookie, which the browser drops once no page is
  // open; so every new page comes in with the token.
  const withToken = (path) => `${base}${path}?token=${new URL(started.url).searchParams.get("token")}`;

  await useAccountSettings(context, settings);
  // Each page keeps a timeline of its commands to the program and of its sign-in entries, so the
  // order of the two can be read back.
  await context.addInitScript(() => {
    const timeline = (window.__accountTimeline = []);
    const answered = (window.__accountAnswered = new Set());
    // Read at the page's bridge, whose socket may be held by a worker.
    let bridge;
    let calls = 0;
    Object.defineProperty(window, "__TOLVANE_BRIDGE__", {
      configurable: true,
      get: () => bridge,
      set: (b) => {
        const invoke = b.invoke.bind(b);
        b.invoke = (command, args) => {
          const id = ++calls;
          timeline.push({ invoke: command, id, args });
          const answer = invoke(command, args);
          // A refusal is the program's answer too; a closed socket's is not.
          answer.then(() => answered.add(id), (e) => !/command socket/.test(String(e?.detail)) && answered.add(id));
          return answer;
        };
        bridge = b;
      },
    });
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = function (k, v) {
      if (String(k).startsWith("tolvanevpn:login_")) timeline.push({ store: String(k).slice(11), value: JSON.parse(v).value });
      return setItem.call(this, k, v);
    };
  });
  const timeline = (page) => page.evaluate(() => window.__accountTimeline);
  // Whether the page has the program's answer to a command it sent since it loaded.
  const answered = (page, command) =>
    page.evaluate((c) => window.__accountTimeline.some((e) => e.invoke === c && window.__accountAnswered.has(e.id)), command);
  const invoke = (page, command, args = {}) => page.evaluate(([c, a]) => window.__TOLVANE_BRIDGE__.invoke(c, a), [command, args]);

  {
    const first = context.pages()[0] ?? (await context.newPage());
    await first.goto(withToken("/more"));
    await first.getByTestId("more-tile").first().waitFor();
    // A sign-in's import needs the core running: until then the program refuses a switch as busy.
    await until("the core running", async () => (await invoke(first, "get_runtime_state"))?.mode !== "NotRunning");
    await first.close();
  }

  // The clock is the context's: installed once, it fakes the timers of every later page too.
  let clockInstalled = false;
  const fresh = async ({ clock = false, settings: over } = {}) => {
    const page = await context.newPage();
    await page.setViewportSize({ width: 1200, height: 800 });
    page.on("pageerror", (e) => errors.push(String(e)));
    page.on("dialog", (d) => {
      page.alerts = [...(page.alerts ?? []), d.message()];
      d.dismiss().catch(() => {});
    });
    if (over) await page.addInitScript((s) => (window.__TOLVANE_ACCOUNT_SETTINGS__ = { ...window.__TOLVANE_ACCOUNT_SETTINGS__, ...s }), over);
    if (clock && !clockInstalled) {
      await page.clock.install();
      clockInstalled = true;
    }
    // The shell's answer for a local file it does not have: a document of the page's origin that sets
    // the cookie, where the storage is cleared without starting the page.
    await page.goto(withToken("/asset/none"));
    // The page's timers then move only when the check moves them; an earlier check's moves put the
    // clock ahead of this process's time, so it pauses on the page's own.
    if (clock) await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await page.evaluate(() => localStorage.clear());
    return page;
  };
  const signIn = (page, email) => signInAt(page, base, email);
  const signedInPage = async (email) => {
    const page = await fresh();
    await storeEntries(page, { api_host: API });
    await signIn(page, email);
    return page;
  };
  const opened = async (page) => (await timeline(page)).filter((e) => e.invoke === "plugin:opener|open_url").map((e) => e.args.url);
  // Removes the service profile between steps, through the program's own command.
  const dropService = async (page) => {
    for (const p of service()) await invoke(page, "delete_profile", { index: p.uid });
    await until("no service profile", () => service().length === 0);
  };

  // 1. No API host: the probe tries the hosts in list order, stores the first passing both checks
  //    and closes after 3 s; then the signed-out home data, once within 600 s.
  {
    await resetRecord();
    const page = await fresh({ clock: true });
    await page.goto(`${base}/`);
    const dialog = page.locator("[data-testid=init-config-dialog]");
    await dialog.getByText("窗口即将自动关闭。").waitFor();
    const lines = await dialog.locator("li").allTextContents();
    check(JSON.stringify(lines) === JSON.stringify(PROBE_LINES), `the probe's lines ${JSON.stringify(lines)}`);
    await shot(page, "probe");
    check((await storedEntries(page)).api_host === API, "the third host is stored");
    await page.clock.runFor(2500);
    check((await dialog.count()) === 1, "the dialog is still open after 2.5 s");
    await page.clock.runFor(600);
    await until("the probe closed", async () => (await dialog.count()) === 0);
    check(true, "the dialog closes by itself after 3 s");
    await page.clock.resume();
    await page.getByTestId("news-title").first().waitFor();
    const homeCalls = (await record()).filter((r) => r.query._action === "home_getPageData");
    check(homeCalls.length === 1 && homeCalls[0].query.is_login === "0" && homeCalls[0].authorization === null,
      `one signed-out home-data request without Authorization ${JSON.stringify(homeCalls)}`);
    const titles = await page.getByTestId("news-title").evaluateAll((els) => els.map((e) => e.innerHTML));
    check(titles.every((t) => !/<script|onmouseover|onerror/i.test(t)) && titles.some((t) => t.includes("<b>")), `news titles keep formatting only ${JSON.stringify(titles)}`);
    await page.getByTestId("news-title").nth(1).hover();
    check(await page.evaluate(() => window.__newsHacked === undefined), "no script or handler of the news ran");
    await page.locator(".home-card").first().screenshot({ path: join(outDir, "account-program-news-card.png") });
    await page.locator(".home-card").nth(1).screenshot({ path: join(outDir, "account-program-user-card-signed-out.png") });
    await page.close();
    const again = await context.newPage();
    const requested = recordRequests(again);
    await again.goto(withToken("/"));
    await again.getByTestId("news-title").first().waitFor();
    await requestsSettled(again, requested);
    check(!requested.some((u) => u.includes("_action=home_getPageData")) &&
      (await record()).filter((r) => r.query._action === "home_getPageData").length === 1, "opening home again within 600 s fetches nothing");
    await again.close();
  }

  // 2. No host passes: closing leads to the customer-service page with a guest identity.
  {
    const page = await fresh({ settings: { apiList: [hosts[0], hosts[1]] } });
    await page.goto(`${base}/`);
    const dialog = page.locator("[data-testid=init-config-dialog]");
    await dialog.getByText("初始化失败。").waitFor();
    await dialog.getByRole("button", { name: "Close" }).click();
    await page.waitForURL(/\/kefu$/);
    const src = await page.locator("iframe[name=frame]").getAttribute("src");
    // The frame's page comes from the stand-in web API: loaded before the next case resets the record.
    await page.frameLocator("iframe[name=frame]").getByRole("heading", { name: "Customer service" }).waitFor();
    check(new URL(src).searchParams.get("email")?.startsWith("guest_") && (await storedEntries(page)).api_host === undefined,
      `closing a failed probe leads to /kefu with a guest identity (${src})`);
    await page.close();
  }

  // 3. "/login" without a host: the alert, "/repair", and no request.
  {
    await resetRecord();
    const page = await fresh();
    await page.goto(`${base}/login`);
    await page.waitForURL(/\/repair$/);
    const sent = await record();
    check(JSON.stringify(page.alerts) === JSON.stringify(["API error; please resolve the issue"]) && sent.length === 0,
      `"/login" without a host alerts and sends nothing (${JSON.stringify(page.alerts)}; ${sent.map((r) => r.path).join(",")})`);
    await page.close();
  }

  // 4. Sign-in keeps the address and the authorization value only; a valid plan imports the
  //    subscription through the program: one current "TOLVANEVPN" profile, updated daily.
  {
    await knobs();
    const page = await fresh();
    await storeEntries(page, { api_host: API });
    await page.goto(`${base}/login`);
    await page.getByTestId("login-form").waitFor();
    await shot(page, "login");
    await signIn(page, "valid@tolvane.test");
    const keys = Object.keys(await storedEntries(page));
    check(JSON.stringify(keys.filter((k) => k.startsWith("login_")).sort()) === JSON.stringify(["login_api_auth", "login_email"]) &&
      !JSON.stringify(await page.evaluate(() => ({ ...localStorage }))).includes(PASSWORD), `sign-in keeps the address and the value only (${keys})`);
    const item = await until("the import in profiles.yaml", () => service()[0]);
    await until("the switch in profiles.yaml", () => profilesFile().current === item.uid);
    check(service().length === 1 && item.url.startsWith(`${API}/v2/sbs.php?tk=`) && item.option?.update_interval === 1440,
      `one current TOLVANEVPN profile with a 1440-minute interval (${JSON.stringify(item)})`);
    check(readFileSync(join(home, "profiles", item.file), "utf8").includes("TolvaneVPN HK 01"), "the program downloaded the subscription into its file");
    await until("the dialog closed", async () => (await page.locator("[data-testid=init-profile-dialog]").count()) === 0);
    await page.getByTestId("plan-card").waitFor();
    await shot(page, "user-valid");
    await dropService(page);
    await page.close();
  }

  // 5. The default address failing: the second one with the token. Both failing, or the back end's
  //    download refused: the list is unchanged and the dialog shows its failure text.
  for (const [what, k, ok] of [
    ["the default address failing", { default_sub_fails: true }, true],
    ["both addresses failing", { default_sub_fails: true, second_sub_fails: true }, false],
    ["the back end's download refused", { refuse_backend_download: true }, false],
  ]) {
    await knobs(k);
    const before = listed();
    const page = await signedInPage("valid@tolvane.test");
    if (ok) {
      const item = await until("the import", () => service()[0]);
      check(/\/sub\/sub\d+$/.test(item.url) && item.url.startsWith(API), `${what}: the second address with the token (${item.url})`);
      await until("the switch", () => profilesFile().current === item.uid);
      await dropService(page);
    } else {
      await page.getByText(IMPORT_FAILED).waitFor();
      check(listed() === before, `${what}: the list is unchanged (${before} -> ${listed()})`);
      check(await page.locator("[data-testid=init-profile-dialog]").getByRole("button", { name: "Close" }).isVisible(), `${what}: the dialog may be closed`);
      if (what.startsWith("the back end")) await shot(page, "import-failed");
    }
    await page.close();
  }
  await knobs();

  // 6. Registration sends the user name, an at sign and the domain with an empty invitation code;
  //    a sent reset code disables its button for 60 s, counting down.
  {
    await resetRecord();
    const page = await fresh({ clock: true });
    await storeEntries(page, { api_host: API });
    await page.goto(`${base}/register`);
    await until("the domain list", async () => (await page.getByTestId("register-domain").textContent()) === "@tolvane.test");
    await shot(page, "register");
    await page.getByTestId("register-user").fill("program-newcomer");
    await page.getByTestId("register-password").fill("12345678");
    await page.getByTestId("register-password2").fill("12345678");
    await page.getByRole("button", { name: "Register" }).click();
    await page.waitForURL(/\/user$/);
    const reg = (await record()).find((r) => r.query._action === "passport_register");
    check(reg?.form.email === "program-newcomer@tolvane.test" && reg.form.invite_code === "" && reg.authorization === null,
      `registration sends ${JSON.stringify(reg?.form)}`);
    await page.goto(`${base}/forget`);
    await page.getByTestId("forget-email").fill("valid@tolvane.test");
    await shot(page, "forget");
    await page.getByTestId("forget-send").click();
    await page.getByText("The code has been sent").waitFor();
    const button = page.getByTestId("forget-send");
    check((await button.textContent()) === "Resend in 60s" && (await button.isDisabled()), "a sent code disables the button for 60 s");
    await page.clock.runFor(1000);
    await until("59 s", async () => (await button.textContent()) === "Resend in 59s");
    await page.clock.runFor(59000);
    await until("the countdown's end", async () => (await button.textContent()) === "Send code" && !(await button.isDisabled()));
    check(true, "the countdown reaches the send label again");
    await page.clock.resume();
    await page.close();
  }

  // 7. The VPN button switches the program's system proxy on the "system" tab and asks for the
  //    service on the "tun" tab; confirming logout switches the proxy off before the sign-in entries
  //    are cleared, and the program deletes "TOLVANEVPN".
  {
    const page = await signedInPage("valid@tolvane.test");
    await until("the import", () => service().length === 1);
    await until("the dialog closed", async () => (await page.locator("[data-testid=init-profile-dialog]").count()) === 0);
    await page.goto(`${base}/`);
    const vpn = page.getByTestId("vpn-button");
    await vpn.waitFor();
    // A press is ignored while the previous one still runs (its label turns first): wait for its end.
    const press = async () => {
      await until("the VPN button free", async () => (await vpn.getAttribute("aria-busy")) === "false");
      await vpn.click();
    };
    await page.locator(".home-card").nth(1).screenshot({ path: join(outDir, "account-program-user-card-valid.png") });
    await press();
    await until("the system proxy on", async () => (await invoke(page, "get_sys_proxy"))?.enable === true);
    await until("the button", async () => (await vpn.textContent()) === "Turn off VPN");
    // The program turns the desktop's proxy over before it saves the setting.
    const saved = await until("the setting in zelto.yaml", () => zeltoFile().enable_system_proxy === true).then(() => true, () => false);
    check(saved, "the VPN button switches the system proxy on the system tab");
    await press();
    await until("the system proxy off", async () => (await invoke(page, "get_sys_proxy"))?.enable === false);
    await until("the button", async () => (await vpn.textContent()) === "Turn on VPN");
    // Running as an administrator the program makes TUN mode available without the service.
    const tunCapable = (await invoke(page, "get_runtime_state"))?.tunCapable === true;
    const tab = (name) => page.evaluate((n) => localStorage.setItem("clash-zelto-proxy-active-tab", n), name);
    await tab("tun");
    await press();
    if (tunCapable) {
      await until("TUN mode on", () => zeltoFile().enable_tun_mode === true);
      await until("the button", async () => (await vpn.textContent()) === "Turn off VPN");
      check(true, "on the tun tab with TUN available the VPN button turns TUN mode on");
      await press();
      await until("TUN mode off", () => zeltoFile().enable_tun_mode === false);
      await until("the button", async () => (await vpn.textContent()) === "Turn on VPN");
    } else {
      await page.getByRole("heading", { name: "TUN mode needs the system service" }).waitFor();
      check(zeltoFile().enable_tun_mode !== true, "on the tun tab without the service the prompt asks for it");
      await page.keyboard.press("Escape");
    }
    await tab("system");
    await press();
    await until("the system proxy on again", async () => (await invoke(page, "get_sys_proxy"))?.enable === true);
    if (tunCapable) {
      // The program may refuse a change while the previous one still reloads the core: ask again.
      let refusal = null;
      await until("TUN mode accepted", () =>
        invoke(page, "patch_zelto_config", { payload: { enable_tun_mode: true } }).then(() => true, (e) => ((refusal = e), false)), 20000,
      ).catch((e) => {
        throw new Error(`${e.message}: ${JSON.stringify(refusal)}`);
      });
      if (refusal) console.log("TUN mode was first refused:", JSON.stringify(refusal));
      await until("TUN mode on beside the proxy", () => zeltoFile().enable_tun_mode === true);
    }

    // Logout from a user centre that has read both states.
    await page.goto(`${base}/user`);
    await page.getByTestId("plan-card").waitFor();
    await until("the page's settings and proxy state", async () => (await answered(page, "get_zelto_config")) && (await answered(page, "get_sys_proxy")));
    await page.getByTestId("logout").click();
    const mark = (await timeline(page)).length;
    await page.getByRole("button", { name: "Confirm" }).click();
    await page.getByTestId("user-signed-out").waitFor();
    const steps = (await timeline(page)).slice(mark);
    const patched = (field) => steps.findIndex((e) => e.invoke === "patch_zelto_config" && e.args?.payload?.[field] === false);
    const off = patched("enable_system_proxy");
    const tunOff = tunCapable ? patched("enable_tun_mode") : off;
    const cleared = steps.findIndex((e) => e.store === "login_api_auth" && e.value === null);
    check(off >= 0 && tunOff >= 0 && cleared > Math.max(off, tunOff),
      `logout switches the system proxy${tunCapable ? " and TUN mode" : ""} off before it clears the sign-in (${off}, ${tunOff}, ${cleared})`);
    await until("the proxy off in the program", async () => (await invoke(page, "get_sys_proxy"))?.enable === false);
    if (tunCapable) await until("TUN mode off in zelto.yaml", () => zeltoFile().enable_tun_mode === false);
    await until("the service profile deleted", () => service().length === 0);
    const left = await storedEntries(page);
    check(!left.login_api_auth && !left.login_email, "the sign-in entries are cleared and TOLVANEVPN is deleted");
    const pageData = (await record()).filter((r) => r.query._action === "user_getPageData").map((r) => r.query.is_login);
    check(pageData.at(-1) === "0", `the signed-out user centre reads its data with is_login 0 (${pageData})`);
    await page.close();
  }

  // 8. Home data after a sign-in, the customer-service address signed in, sites and more.
  {
    await resetRecord();
    const page = await fresh();
    await storeEntries(page, { api_host: API });
    await page.goto(`${base}/`);
    await page.getByTestId("news-title").first().waitFor();
    await signIn(page, "paid-expired@tolvane.test");
    await page.goto(`${base}/`);
    await page.getByTestId("user-card-title").waitFor();
    const views = (await record()).filter((r) => r.query._action === "home_getPageData").map((r) => r.query.is_login);
    check(JSON.stringify(views) === JSON.stringify(["0", "1"]), `after a sign-in the home data is fetched with is_login 1 (${views})`);
    await page.goto(`${base}/kefu`);
    const src = await page.locator("iframe[name=frame]").getAttribute("src");
    // The frame's page comes from the stand-in web API: loaded before the next case resets the record.
    await page.frameLocator("iframe[name=frame]").getByRole("heading", { name: "Customer service" }).waitFor();
    check(new URL(src).searchParams.get("email") === "paid-expired@tolvane.test", `the customer-service address carries the e-mail (${src})`);
    await page.goto(`${base}/sites`);
    await page.getByTestId("site-tile").first().waitFor();
    await shot(page, "sites");
    await page.getByTestId("site-tile").filter({ hasText: "Film Guide" }).click();
    await page.getByTestId("site-tile").filter({ hasText: "Chat" }).click();
    const urls = await until("two opened", async () => ((await opened(page)).length === 2 ? opened(page) : null));
    check(urls[0] === `${API}/detail-films.html?from=desktop` && urls[1] === "https://chat.example.test/",
      `a site with detail opens on the icon base's origin, through the program's opener ${JSON.stringify(urls)}`);
    await page.goto(`${base}/more`);
    await page.getByTestId("more-tile").first().waitFor();
    await shot(page, "more");
    await page.getByTestId("more-tile").filter({ hasText: "Download" }).click();
    const download = await until("the download page", async () => (await opened(page))[0]);
    check(download.startsWith(`${API}/`), `the download tile opens the service's download link (${download})`);
    await page.close();
  }

  // 9. The user centre in each plan state, with the program importing for the plans still valid.
  for (const who of PLAN_STATES) {
    const page = await signedInPage(`${who}@tolvane.test`);
    await page.getByTestId("plan-card").waitFor();
    if (["trial-runout", "paid-runout", "valid95"].includes(who)) {
      await until(`${who}: the import`, () => service().length === 1);
      await until(`${who}: the dialog closed`, async () => (await page.locator("[data-testid=init-profile-dialog]").count()) === 0);
    }
    if (who === "valid95") {
      const buttons = await page.getByTestId("plan-buttons").locator("button").allTextContents();
      check(JSON.stringify(buttons) === JSON.stringify(["Reset data", "Renew", "Change plan"]) && (await page.getByTestId("plan-note").count()) === 1,
        `a plan at 95 % shows reset, renew and change with the note (${buttons})`);
    }
    await shot(page, `user-${who}`);
    await page.goto(`${base}/`);
    await page.getByTestId("user-card").waitFor();
    await until(`${who}: the card`, async () => (await page.getByTestId("user-card").innerText()).trim() !== "");
    await page.locator(".home-card").nth(1).screenshot({ path: join(outDir, `account-program-user-card-${who}.png`) });
    await dropService(page);
    await page.close();
  }
  check(errors.length === 0, `no page errors ${errors.join("; ")}`);
} catch (e) {
  // What the open pages showed when it failed, for the report.
  for (const [i, p] of context.pages().entries()) await p.screenshot({ path: join(outDir, `account-program-failure-${i}.png`) }).catch(() => {});
  check(false, `${e?.stack ?? e}\n--- program output ---\n${out.slice(-3000)}`);
} finally {
  await closeChromium();
  child?.kill("SIGTERM");
}
finish();

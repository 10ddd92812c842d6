// The account section in Debian's headless Chromium against the stand-in web API (a process on
// three loopback ports: one failing the base check, one failing the configuration check, one
// passing both) and the stand-in core. The profile, settings and system-proxy commands answer from a
// model in this script, which the checks set up and read directly (account-program.mjs runs the
// section against the program's own commands); its import downloads the subscription as the back
// end does, with the back end's user agent. Saves screenshots of the three
// forms, the probe, the user centre in each plan state, sites, more, customer service and the cards.
// Usage: node account-pages.mjs DIST_DIR CORE_PROGRAM WEB_API_PROGRAM OUT_DIR
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { IMPORT_FAILED, PASSWORD, PLAN_STATES, PROBE_LINES, signIn as signInAt, startWebApi, storeEntries, storedEntries, submitSignIn, useAccountSettings } from "./account-steps.mjs";
import { checks } from "./checks.mjs";
import { launchChromium } from "./chromium.mjs";
import { freePort } from "./loopback-server.mjs";
import { BLANK_PATH, serveDist } from "./serve-dist.mjs";
import { QUIET_START, exposeBackend, installBridge } from "./standin-bridge.mjs";
import { recordRequests, requestsSettled, startStandin, until } from "./standin-core.mjs";

const [dist, coreProgram, webApiProgram, outDir] = process.argv.slice(2);
if (!dist || !coreProgram || !webApiProgram || !outDir) {
  console.error("usage: account-pages.mjs DIST_DIR CORE_PROGRAM WEB_API_PROGRAM OUT_DIR");
  process.exit(2);
}
const { check, finish } = checks("account pages");

// --- the stand-in core and the stand-in web API ---
const home = mkdtempSync(join(tmpdir(), "tolvane-account-"));
const SECRET = "account-pages-secret";
writeFileSync(join(home, "config.yaml"), `mixed-port: 0\nexternal-controller: 127.0.0.1:0\nsecret: ${SECRET}\nmode: rule\nproxies: []\nrules: ["MATCH,DIRECT"]\n`);
const core = startStandin(coreProgram, { home, config: join(home, "config.yaml") });
process.on("exit", () => {
  core.child.kill("SIGKILL");
  rmSync(home, { recursive: true, force: true });
});
const { hosts, API, knobs, record, resetRecord, settings: SETTINGS } = await startWebApi(webApiProgram);
const corePort = await core.port;

// --- the back end's model ---
const backend = { profiles: { current: "p1", items: [{ uid: "p1", type: "local", name: "Local one", option: {} }] }, zelto: {}, sysproxy: false, calls: [], opened: [], n: 0 };
const resetBackend = (over = {}) => {
  backend.profiles = { current: "p1", items: [{ uid: "p1", type: "local", name: "Local one", option: {} }] };
  backend.zelto = { language: "en", theme_mode: "light", menu_order: [], notice_position: "top-right", enable_system_proxy: false, enable_tun_mode: false, ...over };
  backend.sysproxy = false;
  backend.tunCapable = false;
  backend.calls = [];
  backend.opened = [];
};
resetBackend();
const ANSWERS = {
  get_zelto_config: () => backend.zelto,
  patch_zelto_config: ({ payload }) => {
    Object.assign(backend.zelto, payload);
    if ("enable_system_proxy" in payload) backend.sysproxy = payload.enable_system_proxy;
  },
  get_runtime_config: () => ({ "mixed-port": 7897 }),
  get_clash_info: () => ({ mixed_port: 7897, socks_port: 7898, port: 7899, server: `127.0.0.1:${corePort}`, secret: SECRET }),
  get_runtime_state: () => ({ mode: "Sidecar", service: "notInstalled", serviceUnavailableReason: null, pendingAction: null, sidecarAllowed: true,
    isAdmin: false, opInFlight: false, serviceUsable: backend.tunCapable, tunCapable: backend.tunCapable, serviceNeedsAttention: false }),
  get_pending_failures: () => [],
  get_sidecar_failure: () => ({ revision: 0, detail: null }),
  get_sys_proxy: () => ({ enable: backend.sysproxy, server: backend.sysproxy ? "127.0.0.1:7897" : "", bypass: "" }),
  get_auto_proxy: () => ({ enable: false, url: "" }),
  get_embedded_server_port: () => 33331,
  get_proxy_view: () => ({ schemaVersion: 1, groups: [], global: null, direct: null, records: {} }),
  get_profiles: () => structuredClone(backend.profiles),
  import_profile: async ({ url, option }) => {
    // The back end downloads the subscription itself, with its own user agent.
    const r = await fetch(url, { headers: { "user-agent": "clash-zelto/v2.0.0" } }).catch((e) => ({ ok: false, status: String(e) }));
    if (!r.ok) throw { code: "PROFILE_IMPORT_FAILED", detail: `failed to fetch remote profile: HTTP ${r.status}` };
    backend.profiles.items.push({ uid: `r${++backend.n}`, type: "remote", name: "Remote File", url, option });
  },
  patch_profile: ({ index, profile }) => void Object.assign(backend.profiles.items.find((p) => p.uid === index), profile),
  patch_profiles_config: ({ profiles }) => {
    Object.assign(backend.profiles, profiles);
    return { status: "valid" };
  },
  delete_profile: ({ index }) => {
    backend.profiles.items = backend.profiles.items.filter((p) => p.uid !== index);
    if (backend.profiles.current === index) backend.profiles.current = null;
  },
  "plugin:opener|open_url": ({ url }) => void backend.opened.push(url),
  exit_app: () => null,
  ...QUIET_START,
};


const { base, server } = await serveDist(dist);
const { context, close: closeChromium } = await launchChromium();
const shot = (page, name) => page.screenshot({ path: join(outDir, `account-${name}.png`) });
const stored = storedEntries;
const storeSet = storeEntries;
const service = (list) => list.filter((p) => p.name === "TOLVANEVPN");
const errors = [];
try {
  await exposeBackend(context, ANSWERS, (command, args) => backend.calls.push({ command, args }));
  await context.addInitScript(installBridge, { port: corePort, secret: SECRET, apiHost: null });
  await useAccountSettings(context, SETTINGS);
  // The clock is the context's: installed once, it fakes the timers of every later page too.
  let clockInstalled = false;
  const fresh = async ({ clock = false, settings } = {}) => {
    const page = await context.newPage();
    page.on("pageerror", (e) => errors.push(String(e)));
    page.on("dialog", (d) => {
      page.alerts = [...(page.alerts ?? []), d.message()];
      d.dismiss().catch(() => {});
    });
    if (settings) await page.addInitScript((s) => (window.__TOLVANE_ACCOUNT_SETTINGS__ = { ...window.__TOLVANE_ACCOUNT_SETTINGS__, ...s }), settings);
    if (clock && !clockInstalled) {
      await page.clock.install();
      clockInstalled = true;
    }
    // An empty document of the page's origin: its storage is cleared without starting the page.
    await page.goto(`${base}${BLANK_PATH}`);
    // The page's timers then move only when the check moves them; an earlier check's moves put the
    // clock ahead of this process's time, so it pauses on the page's own.
    if (clock) await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await page.evaluate(() => localStorage.clear());
    return page;
  };

  // 1. No API host: the probe tries the hosts in list order and stores the first passing both checks.
  {
    await resetRecord();
    const page = await fresh({ clock: true });
    await page.goto(`${base}/`);
    const dialog = page.locator("[data-testid=init-config-dialog]");
    await dialog.getByText("窗口即将自动关闭。").waitFor();
    const lines = await dialog.locator("li").allTextContents();
    check(JSON.stringify(lines) === JSON.stringify(PROBE_LINES), `the probe's lines ${JSON.stringify(lines)}`);
    await shot(page, "probe");
    check((await stored(page)).api_host === API, "the third host is stored");
    await page.clock.runFor(2500);
    check((await dialog.count()) === 1, "the dialog is still open after 2.5 s");
    await page.clock.runFor(600);
    await until("the probe closed", async () => (await dialog.count()) === 0);
    check(true, "the dialog closes by itself after 3 s");
    // Then the home data, signed out, once within 600 s.
    // The clock is the context's: later pages run on flowing time again.
    await page.clock.resume();
    await page.getByTestId("news-title").first().waitFor();
    const homeCalls = (await record()).filter((r) => r.query._action === "home_getPageData");
    check(homeCalls.length === 1 && homeCalls[0].query.is_login === "0" && homeCalls[0].authorization === null, `one signed-out home-data request ${JSON.stringify(homeCalls)}`);
    const titles = await page.getByTestId("news-title").evaluateAll((els) => els.map((e) => e.innerHTML));
    check(titles.every((t) => !/script|onmouseover|onerror/i.test(t)) && titles[0].includes("<b>新节点上线</b>"), `news titles keep formatting only ${JSON.stringify(titles)}`);
    await page.getByTestId("news-title").nth(1).hover();
    check(await page.evaluate(() => window.__newsHacked === undefined), "no script or handler of the news ran");
    check((await page.locator("img[alt^=banner-]").count()) === 1, "only the first banner is shown");
    await page.locator(".home-card").first().screenshot({ path: join(outDir, "account-news-card.png") });
    await page.locator(".home-card").nth(1).screenshot({ path: join(outDir, "account-user-card-signed-out.png") });
    await page.close();
    const again = await context.newPage();
    const requested = recordRequests(again);
    await again.goto(`${base}/`);
    await again.getByTestId("news-title").first().waitFor();
    await requestsSettled(again, requested);
    check(!requested.some((u) => u.includes("_action=home_getPageData")) &&
      (await record()).filter((r) => r.query._action === "home_getPageData").length === 1, "opening home again within 600 s fetches nothing");
    await again.close();
  }

  // 2. No host passes: closing leads to the customer-service page, which carries a guest identity.
  {
    const page = await fresh({ settings: { apiList: [hosts[0], hosts[1]] } });
    await page.goto(`${base}/`);
    const dialog = page.locator("[data-testid=init-config-dialog]");
    await dialog.getByText("初始化失败。").waitFor();
    await dialog.getByRole("button", { name: "Close" }).click();
    await page.waitForURL(/\/kefu$/);
    const src = await page.locator("iframe[name=frame]").getAttribute("src");
    check(new URL(src).searchParams.get("email")?.startsWith("guest_") && (await stored(page)).api_host === undefined,
      `closing a failed probe leads to /kefu with a guest identity (${src})`);
    await page.close();
  }

  // 3. "/login" without a host: the alert, "/repair", and no request.
  {
    await resetRecord();
    const page = await fresh();
    await page.goto(`${base}/login`);
    await page.waitForURL(/\/repair$/);
    check(JSON.stringify(page.alerts) === JSON.stringify(["API error; please resolve the issue"]) && (await record()).length === 0,
      `the alert and no request (${JSON.stringify(page.alerts)})`);
    await page.close();
  }

  const signIn = (page, email) => signInAt(page, base, email);

  // 4. Sign-in and the subscription import.
  {
    resetBackend();
    await knobs();
    const page = await fresh();
    await storeSet(page, { api_host: API });
    await page.goto(`${base}/login`);
    await page.getByTestId("login-form").waitFor();
    await shot(page, "login");
    await signIn(page, "valid@tolvane.test");
    const keys = Object.keys(await stored(page)).sort();
    check(JSON.stringify(keys.filter((k) => k.startsWith("login_"))) === JSON.stringify(["login_api_auth", "login_email"]) &&
      !JSON.stringify(await page.evaluate(() => ({ ...localStorage }))).includes(PASSWORD), `sign-in keeps the address and the value only (${keys})`);
    await until("the import", async () => service(backend.profiles.items).length === 1 && backend.profiles.current !== "p1");
    const item = service(backend.profiles.items)[0];
    check(item.url.startsWith(`${API}/v2/sbs.php?tk=`) && item.option.update_interval === 1440 && backend.profiles.current === item.uid,
      `one current TOLVANEVPN profile with a 1440-minute interval (${JSON.stringify(item)})`);
    await until("the dialog closed", async () => (await page.locator("[data-testid=init-profile-dialog]").count()) === 0);
    await page.getByTestId("plan-card").waitFor();
    await shot(page, "user-valid");
    await page.close();
  }

  // 5. The default address failing: the second one with the token. Both failing, or the back end's
  //    download refused: the list is unchanged and the dialog shows its failure text.
  for (const [what, k, ok] of [
    ["the default address failing", { default_sub_fails: true }, true],
    ["both addresses failing", { default_sub_fails: true, second_sub_fails: true }, false],
    ["the back end's download refused", { refuse_backend_download: true }, false],
  ]) {
    resetBackend();
    await knobs(k);
    const page = await fresh();
    await storeSet(page, { api_host: API });
    await signIn(page, "valid@tolvane.test");
    if (ok) {
      await until("the import", async () => service(backend.profiles.items).length === 1);
      check(/\/sub\/sub\d+$/.test(service(backend.profiles.items)[0].url), `${what}: the second address with the token (${service(backend.profiles.items)[0].url})`);
    } else {
      const failed = page.getByText(IMPORT_FAILED);
      await failed.waitFor();
      check(JSON.stringify(backend.profiles.items.map((p) => p.uid)) === JSON.stringify(["p1"]) && backend.profiles.current === "p1",
        `${what}: the list is unchanged`);
      if (what.startsWith("both")) await shot(page, "import-failed");
    }
    await page.close();
  }
  await knobs();

  // 6. Registration and the reset code's countdown.
  {
    await resetRecord();
    const page = await fresh({ clock: true });
    await storeSet(page, { api_host: API });
    await page.goto(`${base}/register`);
    await until("the domain list", async () => (await page.getByTestId("register-domain").textContent()) === "@tolvane.test");
    await shot(page, "register");
    await page.getByTestId("register-user").fill("newcomer");
    await page.getByTestId("register-password").fill("12345678");
    await page.getByTestId("register-password2").fill("12345678");
    await page.getByRole("button", { name: "Register" }).click();
    await page.waitForURL(/\/user$/);
    const reg = (await record()).find((r) => r.query._action === "passport_register");
    check(reg.form.email === "newcomer@tolvane.test" && reg.form.invite_code === "", `registration sends ${JSON.stringify(reg.form)}`);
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

  // 7. The VPN button and logout.
  {
    resetBackend();
    const page = await fresh();
    await storeSet(page, { api_host: API });
    await signIn(page, "valid@tolvane.test");
    await until("the import", async () => service(backend.profiles.items).length === 1);
    await page.goto(`${base}/`);
    const vpn = page.getByTestId("vpn-button");
    await vpn.waitFor();
    await page.locator(".home-card").nth(1).screenshot({ path: join(outDir, "account-user-card-valid.png") });
    await vpn.click();
    await until("the system proxy", async () => backend.sysproxy === true);
    await until("the button", async () => (await vpn.textContent()) === "Turn off VPN");
    check(true, "the VPN button switches the system proxy on the system tab");
    await vpn.click();
    await until("the system proxy off", async () => backend.sysproxy === false);
    await page.evaluate(() => localStorage.setItem("clash-zelto-proxy-active-tab", "tun"));
    await vpn.click();
    await page.getByRole("heading", { name: "TUN mode needs the system service" }).waitFor();
    check(backend.zelto.enable_tun_mode === false, "on the tun tab without the service the prompt asks for it");
    await page.keyboard.press("Escape");
    // Logout with both on: both are switched off before the entries are cleared.
    backend.sysproxy = true;
    backend.zelto.enable_system_proxy = true;
    backend.zelto.enable_tun_mode = true;
    backend.tunCapable = true;
    await page.goto(`${base}/user`);
    await page.getByTestId("logout").click();
    await page.getByRole("button", { name: "Confirm" }).click();
    await page.getByTestId("user-signed-out").waitFor();
    const patches = backend.calls.filter((c) => c.command === "patch_zelto_config").slice(-2).map((c) => c.args.payload);
    check(JSON.stringify(patches) === JSON.stringify([{ enable_system_proxy: false }, { enable_tun_mode: false }]), `logout switches both off ${JSON.stringify(patches)}`);
    await until("the profile deleted", async () => service(backend.profiles.items).length === 0);
    const left = await stored(page);
    check(!left.login_api_auth && !left.login_email, "the sign-in entries are cleared and TOLVANEVPN is deleted");
    await page.close();
  }

  // 8. Home data after a sign-in, the kefu address signed in, sites and more.
  {
    resetBackend();
    await resetRecord();
    const page = await fresh();
    await storeSet(page, { api_host: API });
    await page.goto(`${base}/`);
    await page.getByTestId("news-title").first().waitFor();
    await signIn(page, "paid-expired@tolvane.test");
    await page.goto(`${base}/`);
    await page.getByTestId("user-card-title").waitFor();
    const views = (await record()).filter((r) => r.query._action === "home_getPageData").map((r) => r.query.is_login);
    check(JSON.stringify(views) === JSON.stringify(["0", "1"]), `after a sign-in the home data is fetched with is_login 1 (${views})`);
    await page.locator(".home-card").nth(1).screenshot({ path: join(outDir, "account-user-card-expired.png") });
    await page.goto(`${base}/kefu`);
    const src = await page.locator("iframe[name=frame]").getAttribute("src");
    check(new URL(src).searchParams.get("email") === "paid-expired@tolvane.test", `the customer-service address carries the e-mail (${src})`);
    await shot(page, "kefu");
    await page.goto(`${base}/sites`);
    await page.getByTestId("site-tile").first().waitFor();
    await shot(page, "sites");
    await page.getByTestId("site-tile").filter({ hasText: "Film Guide" }).click();
    await page.getByTestId("site-tile").filter({ hasText: "Chat" }).click();
    await until("two opened", async () => backend.opened.length === 2);
    check(backend.opened[0] === `${API}/detail-films.html?from=desktop` && backend.opened[1] === "https://chat.example.test/",
      `a site with detail opens on the icon base's origin ${JSON.stringify(backend.opened)}`);
    await page.goto(`${base}/more`);
    await page.getByTestId("more-tile").first().waitFor();
    await shot(page, "more");
    await page.close();
  }

  // 9. The user centre in each plan state.
  for (const who of PLAN_STATES) {
    resetBackend();
    const page = await fresh();
    await storeSet(page, { api_host: API });
    await signIn(page, `${who}@tolvane.test`);
    await page.getByTestId("plan-card").waitFor();
    if (who === "valid95") {
      await until("the import", async () => service(backend.profiles.items).length === 1);
      await until("the dialog closed", async () => (await page.locator("[data-testid=init-profile-dialog]").count()) === 0);
      const buttons = await page.getByTestId("plan-buttons").locator("button").allTextContents();
      check(JSON.stringify(buttons) === JSON.stringify(["Reset data", "Renew", "Change plan"]) && (await page.getByTestId("plan-note").count()) === 1,
        `a plan at 95 % shows reset, renew and change with the note (${buttons})`);
      check((await page.getByTestId("commission").textContent()) === "￥8.8" && (await page.getByTestId("balance").textContent()) === "0", "balances");
    }
    await shot(page, `user-${who}`);
    await page.close();
  }
  // 10. Kept: signed out with a stored host that refuses connections, the home page finds it gone and
  //     the probe stores the host that answers, without its dialog; sign-in then works.
  {
    resetBackend();
    await resetRecord();
    const dead = `http://127.0.0.1:${await freePort()}`;
    const page = await fresh();
    await storeSet(page, { api_host: dead });
    await page.goto(`${base}/`);
    await page.getByTestId("home-grid").waitFor();
    await until("the answering host stored", async () => (await stored(page)).api_host === API);
    check((await page.locator("[data-testid=init-config-dialog]").count()) === 0, "Kept: the dead host is replaced without the probe's dialog");
    await page.getByTestId("news-title").first().waitFor();
    const homeCalls = (await record()).filter((r) => r.query._action === "home_getPageData");
    check(homeCalls.length === 1, `Kept: the home data then comes from the new host (${homeCalls.length} requests)`);
    await page.goto(`${base}/login`);
    const outcome = await submitSignIn(page, "valid@tolvane.test");
    check(outcome === "signed in", `Kept: sign-in works after the home page loaded (${outcome})`);
    await page.close();
  }

  check(errors.length === 0, `no page errors ${errors.join("; ")}`);
} catch (e) {
  check(false, String(e?.stack ?? e));
} finally {
  await closeChromium();
  server.close();
}
finish();

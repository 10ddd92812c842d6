// The home page against the real back end: the program in its headless shell in a private home (the
// stand-in core as its Sidecar, its stand-in service manager), the stand-in web API on three
// loopback ports, and the loopback update endpoint. The nine cards in their order; the host probe
// and its way to customer service; the mode card's clicks in the core; a node chosen in the card
// reaching the core; direct mode; the running-mode row; the system card's first update check.
// Saves the home page light and dark, narrow and wide, under OUT_DIR.
// Usage: node home-program.mjs PROGRAM WEB_API_PROGRAM OUT_DIR
import { copyFileSync, existsSync, linkSync, mkdirSync } from "node:fs";
import { basename, dirname, join } from "node:path";
import { checks } from "./checks.mjs";
import { launchChromium } from "./chromium.mjs";
import { freePort } from "./loopback-server.mjs";
import { callsSettled, privateProgramHome, startHeadlessProgram, watchedPage } from "./program-process.mjs";
import { sleep, until } from "./standin-core.mjs";
import { startUpdateEndpoint } from "./update-endpoint.mjs";
import { programPage, signIn, startWebApi } from "./web-api-process.mjs";

const [program, webApiProgram, outDir] = process.argv.slice(2);
if (!program || !webApiProgram || !outDir) {
  console.error("usage: home-program.mjs PROGRAM WEB_API_PROGRAM OUT_DIR");
  process.exit(2);
}
const { check, finish } = checks("home page against the program");

const { tmp, env, children } = privateProgramHome("tolvane-home-program-", "language: en\nauto_check_update: true\n", { mixedPort: await freePort() });
mkdirSync(join(tmp, "endpoint"));
const endpoint = await startUpdateEndpoint(join(tmp, "endpoint"));
children.add({ kill: endpoint.stop });
await endpoint.answer(204);
// The updater's test setting is honoured behind the test switch only.
env.TOLVANE_HEADLESS_TEST_SWITCH = "1";
env.TOLVANE_UPDATER_ENDPOINT = endpoint.endpoint;
env.TOLVANE_UPDATER_CA_FILE = endpoint.ca;
// The program as an installation: beside it the cores, in its "resources" folder the stand-in
// service, its installer and its uninstaller (the build leaves them beside the program), so that the
// running-mode row can install the service.
const bin = join(tmp, "bin");
mkdirSync(join(bin, "resources"), { recursive: true });
const place = (from, to) => {
  try {
    linkSync(from, to);
  } catch {
    copyFileSync(from, to);
  }
};
const built = dirname(program);
for (const name of [basename(program), "zelto-mihomo", "zelto-mihomo-alpha"])
  if (existsSync(join(built, name))) place(join(built, name), join(bin, name));
for (const name of ["clash-zelto-service", "clash-zelto-service-install", "clash-zelto-service-uninstall"])
  if (existsSync(join(built, name))) place(join(built, name), join(bin, "resources", name));
const installed = join(bin, basename(program));
const updateChecks = async () => (await endpoint.requests()).filter((r) => r.path === "/v2/update.php").length;

const { hosts, api: API } = await startWebApi(webApiProgram, children);
const EMAIL = "valid@tolvane.test";
const CARDS = ["news", "user", "profile", "proxy", "network", "mode", "traffic", "clashinfo", "systeminfo"];

let started;
let startedAt = 0;
const { context, close: closeChromium } = await launchChromium();
try {
  started = await startHeadlessProgram(installed, env, children);
  startedAt = Date.now();
  const base = new URL(started.url);
  await context.addInitScript((s) => (window.__TOLVANE_ACCOUNT_SETTINGS__ = { ...s, ...JSON.parse(sessionStorage.getItem("settings-over") ?? "{}") }),
    { apiList: hosts, cnSubUrl: `${API}/sub/{$token}`, kefuUrl: `${API}/kefu.html?email={$email}`, sourceTag: "desktop" });
  const { page, errors, calls } = await watchedPage(context);
  page.on("dialog", (d) => d.dismiss().catch(() => {}));
  const { go, invoke, store } = programPage(page, base);
  const coreMode = async () => (await invoke("plugin:mihomo|get_base_config"))?.mode;

  // 1. No host and none answering: the probe opens, and closing it leads to customer service.
  await go("/profile");
  await page.waitForFunction(() => !!window.__TOLVANE_BRIDGE__, null);
  await page.evaluate((h) => sessionStorage.setItem("settings-over", JSON.stringify({ apiList: h })), [hosts[0], hosts[1]]);
  await go("/");
  const probe = page.getByTestId("init-config-dialog");
  await probe.getByText("初始化失败。").waitFor();
  await probe.getByRole("button", { name: "Close" }).click();
  await page.waitForURL(/\/kefu/);
  check(true, "without a host the probe opens and, with none found, closing leads to /kefu");
  await page.evaluate(() => sessionStorage.removeItem("settings-over"));

  // 2. Signed in with a valid plan: the user centre imports the subscription through the program.
  await signIn(store, API, EMAIL);
  await go("/user");
  await until("the service profile in the core", async () => {
    try {
      return JSON.stringify(await invoke("plugin:mihomo|get_proxies")).includes("TolvaneVPN JP 01");
    } catch {
      return false;
    }
  });

  // 3. The nine cards in their order, the system card's first update check 5 s after it shows.
  await until("the page's own update check", async () => (await updateChecks()) >= 1).catch(() => null);
  await sleep(500);
  // The program's own silent updater asks the same endpoint once, 10 s after its start: past that, every
  // request counted below is the page's.
  await sleep(Math.max(0, startedAt + 12000 - Date.now()));
  await page.evaluate(() => localStorage.removeItem("last_check_update"));
  // Counted before the home page mounts: on a loaded machine the card's check can come before the
  // steps below have read the page.
  const atMount = await updateChecks();
  const callsAtMount = calls.length;
  // Within the window, so that the menu's own check (already made) is not made again.
  await page.locator("[data-menu-path='/']").click();
  await page.getByTestId("home-grid").waitFor();
  await page.getByTestId("card-systeminfo").waitFor();
  const order = await page.locator("[data-testid=home-grid] > [data-card]").evaluateAll((els) => els.map((e) => e.dataset.card));
  check(JSON.stringify(order) === JSON.stringify(CARDS), `the nine cards show in their order (${order})`);
  // The card stores the time at once and checks later (its 5 s are the unit tests' fake clock's).
  const stamped = await until("the stored last check", () => page.evaluate(() => localStorage.getItem("last_check_update")))
    .catch(() => null);
  await until("the card's update check", async () => (await updateChecks()) > atMount).catch(() => null);
  // Every check the page asks for goes over the bridge before the marker call that follows it.
  await callsSettled(page, calls);
  const pageChecks = calls.slice(callsAtMount).filter((c) => c === "plugin:updater|check").length;
  check(stamped !== null && pageChecks === 1 && (await updateChecks()) === atMount + 1,
    `with no stored last check the card stores one and runs one check later (${atMount}, ${await updateChecks()}; ${pageChecks} asked)`);

  // 4. The mode card's clicks reach the core.
  await page.getByTestId("mode-global").click();
  await until("global in the core", async () => (await coreMode()) === "global").catch(() => null);
  check((await coreMode()) === "global" && calls.includes("patch_clash_mode"), "Global in the mode card reaches the core");
  await page.getByTestId("mode-rule").click();
  await until("rule in the core", async () => (await coreMode()) === "rule").catch(() => null);
  check((await coreMode()) === "rule", "Rule goes back the same way");

  // 5. A node chosen in the card reaches the core.
  await until("the group in the card", async () => (await page.getByTestId("current-node").textContent().catch(() => "")).startsWith("TolvaneVPN"));
  await page.getByTestId("proxy-select").locator("[role=combobox]").click();
  await page.locator("[data-testid=proxy-option][data-name='TolvaneVPN JP 01']").click();
  const nowOf = async () => (await invoke("plugin:mihomo|get_proxies"))?.proxies?.TolvaneVPN?.now;
  await until("JP 01 in the core", async () => (await nowOf()) === "TolvaneVPN JP 01").catch(() => null);
  check((await nowOf()) === "TolvaneVPN JP 01", `a proxy chosen in the card reaches the core (${await nowOf()})`);
  await until("the card shows it", async () => (await page.getByTestId("current-node").textContent()) === "TolvaneVPN JP 01").catch(() => null);
  check((await page.getByTestId("current-node").textContent()) === "TolvaneVPN JP 01", "the card shows the chosen node");

  // The delay check clicked while the proxy list is open runs the group's check and leaves the list open.
  const options = page.locator("[data-testid=proxy-option]");
  const resyncs = () => calls.filter((c) => c === "sync_tray_proxy_selection").length;
  await page.getByTestId("proxy-select").locator("[role=combobox]").click();
  await options.first().waitFor();
  const resyncsBefore = resyncs();
  const delayButton = await page.getByTestId("proxy-check").boundingBox();
  await page.mouse.click(delayButton.x + delayButton.width / 2, delayButton.y + delayButton.height / 2);
  await until("the group's delay check", async () => resyncs() > resyncsBefore).catch(() => null);
  await sleep(300);
  check(resyncs() > resyncsBefore && calls.some((c) => /delay/i.test(c)) && (await options.count()) > 0,
    `the delay button runs the group's check and leaves the open proxy list open (${resyncs() - resyncsBefore} checks, ${await options.count()} options)`);
  await page.mouse.click(5, 795);
  await until("the list closed by a click outside", async () => (await options.count()) === 0).catch(() => null);
  check((await options.count()) === 0, "a click elsewhere outside the list closes it");

  // Screenshots: light and dark, wide and narrow.
  for (const [theme, width] of [["light", 1280], ["light", 700], ["dark", 1280], ["dark", 700]]) {
    await invoke("patch_zelto_config", { payload: { theme_mode: theme } });
    await page.setViewportSize({ width, height: 900 });
    await sleep(800);
    const name = `home-${theme}-${width > 1000 ? "wide" : "narrow"}`;
    await page.screenshot({ path: join(outDir, `${name}.png`) });
    // The page scrolls inside its container: the lower cards in a second picture.
    await page.evaluate(() => document.querySelector(".base-container > *")?.scrollTo?.(0, 1e6) ?? document.querySelector(".base-container")?.scrollTo(0, 1e6));
    await page.evaluate(() => document.querySelectorAll(".base-container, .base-container *").forEach((e) => e.scrollHeight > e.clientHeight + 10 && (e.scrollTop = e.scrollHeight)));
    await sleep(300);
    await page.screenshot({ path: join(outDir, `${name}-lower.png`) });
    await page.evaluate(() => document.querySelectorAll(".base-container, .base-container *").forEach((e) => (e.scrollTop = 0)));
  }
  await invoke("patch_zelto_config", { payload: { theme_mode: "light" } });
  await page.setViewportSize({ width: 1200, height: 800 });

  // 6. Direct mode: the DIRECT record, no delay chip, drop-downs and the check disabled.
  await page.getByTestId("mode-direct").click();
  await until("direct in the card", async () => (await page.getByTestId("current-node").textContent()) === "DIRECT").catch(() => null);
  const disabled = async (id) => (await page.getByTestId(id).locator("[role=combobox]").getAttribute("aria-disabled")) === "true";
  check((await page.getByTestId("current-node").textContent()) === "DIRECT" && (await page.getByTestId("card-proxy").getByTestId("delay-chip").count()) === 0,
    "direct mode shows the DIRECT record with no delay chip");
  check((await disabled("group-select")) && (await disabled("proxy-select")) && (await page.getByTestId("proxy-check").isDisabled()),
    "direct mode disables both drop-downs and the delay button");
  await page.getByTestId("card-proxy").screenshot({ path: join(outDir, "home-proxy-direct.png") });
  await page.getByTestId("mode-rule").click();
  await until("rule in the core", async () => (await coreMode()) === "rule").catch(() => null);

  // 7. The running-mode row: in Sidecar mode it installs the service and restarts the core; in
  // Service mode it does nothing. (The checks run as root or not: the row reads either way.)
  const row = page.getByTestId("running-mode");
  const sidecarTexts = ["User Mode", "Administrator Mode"];
  await until("Sidecar mode", async () => sidecarTexts.includes(await row.textContent())).catch(() => null);
  check(sidecarTexts.includes(await row.textContent()), `the row reads the Sidecar mode (${await row.textContent()})`);
  const before = calls.length;
  await row.click();
  await until("the install and the restart", async () => calls.slice(before).includes("restart_core")).catch(() => null);
  const sent = calls.slice(before).filter((c) => c === "install_service" || c === "restart_core");
  const notices = await page.locator(".notice-manager").allTextContents();
  check(JSON.stringify(sent) === JSON.stringify(["install_service", "restart_core"]),
    `the row installs the service, then restarts the core (${sent}; ${notices})`);
  const serviceTexts = ["Service Mode", "Admin + Service Mode"];
  await until("Service mode", async () => serviceTexts.includes(await row.textContent())).catch(() => null);
  if (serviceTexts.includes(await row.textContent())) {
    const mark = calls.length;
    await row.click();
    await callsSettled(page, calls);
    check(!calls.slice(mark).includes("install_service"), "in Service mode the row does nothing");
  } else check(false, `the core runs through the service after the install (${await row.textContent()})`);

  await callsSettled(page, calls);
  check(errors.length === 0, `no page errors ${errors.join("; ")}`);
} catch (e) {
  check(false, `${e?.stack ?? e}`);
} finally {
  await closeChromium();
  started?.child.kill("SIGTERM");
}
finish();

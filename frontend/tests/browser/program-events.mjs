// The back end's events and the two prompts through the real back end: the program in its headless
// shell (with its test switch) in temporary homes, its own Sidecar (the stand-in core beside it),
// and for the service steps the stand-in installer and service as processes in folders of this
// script.
//   1. A global merge that writes a settings-managed key: the discarded-keys warning shows once, not
//      after a reload; the traffic block is shot in both line styles and with its tooltip.
//   2. The service at an older protocol, so the Sidecar is not allowed: the migration prompt opens by
//      itself, reinstalls, restarts and the core runs as Service. A start the service then refuses
//      for its location opens the privilege prompt, whose reinstall brings the service back. The
//      service's core then stops while the window is minimised: its start-up error shows only once
//      the window is restored and focused, and not on the next focus.
//   3. The same older service with an installer whose cores fail verification: the Sidecar answer's
//      untimed fallback warning.
//   4. A WebDAV account saved, then the settings' key deleted: the next start's page asks once for
//      the account again and keeps the other settings.
// Saves OUT_DIR/program-traffic-smooth.png, program-traffic-linear.png, program-traffic-hover.png,
// program-migration-prompt.png, program-privilege-prompt.png and program-webdav-account-notice.png.
// Usage: node program-events.mjs PROGRAM OUT_DIR
import { spawnSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, linkSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { checks } from "./checks.mjs";
import { launchChromium } from "./chromium.mjs";
import { privateProgramHome, startHeadlessProgram } from "./program-process.mjs";
import { markerAfterTwoFrames, until } from "./standin-core.mjs";

const [program, outDir] = process.argv.slice(2);
if (!program || !outDir) {
  console.error("usage: program-events.mjs PROGRAM OUT_DIR");
  process.exit(2);
}
const { check, finish } = checks("program events and prompts");
// Each home, folder and program leaves its own exit handler.
process.setMaxListeners(32);
const bin = dirname(program);

// The program laid out as installed: its cores beside it, the service and its installer among its
// resources, where it looks for them. Each is a hard link (a copy across file systems): the program
// finds that folder from its own path and takes no symbolic links for its cores.
const appDir = mkdtempSync(join(tmpdir(), "tolvane-program-events-app-"));
process.on("exit", () => rmSync(appDir, { recursive: true, force: true }));
const place = (from, to) => {
  try {
    linkSync(from, to);
  } catch {
    copyFileSync(from, to);
    chmodSync(to, 0o755);
  }
};
const installed = join(appDir, "tolvanevpn");
place(program, installed);
for (const core of ["zelto-mihomo", "zelto-mihomo-alpha"]) place(join(bin, core), join(appDir, core));
mkdirSync(join(appDir, "resources"));
for (const tool of ["clash-zelto-service", "clash-zelto-service-install", "clash-zelto-service-uninstall"])
  place(join(bin, tool), join(appDir, "resources", tool));

// A free port for the program's mixed proxy: the default ones may be taken by other programs here.
async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}
async function programHome(prefix) {
  const made = privateProgramHome(prefix);
  writeFileSync(join(made.home, "config.yaml"), `mixed-port: ${await freePort()}\n`);
  return made;
}

// --- the program, headless, with the test switch ---
// Its elevation prompt is a folder of its own, so no other test's "decline" answers for it.
async function startProgram(env, children) {
  const elevation = mkdtempSync(join(tmpdir(), "tolvane-program-events-elevation-"));
  process.on("exit", () => rmSync(elevation, { recursive: true, force: true }));
  const { child, url, ended } = await startHeadlessProgram(installed, { ...env, TOLVANE_HEADLESS_TEST_SWITCH: "1", TOLVANE_ELEVATION_DIR: elevation }, children);
  let log = "";
  child.stdout.on("data", (d) => (log += d));
  child.stderr.on("data", (d) => (log += d));
  const base = new URL(url);
  const act = async (action) => {
    const r = await fetch(`${base.origin}/test/window/${action}?label=main&token=${base.searchParams.get("token")}`, { method: "POST" });
    return r.json();
  };
  const stop = async () => {
    child.kill("SIGTERM");
    const t = setTimeout(() => child.kill("SIGKILL"), 10000);
    const end = await ended;
    clearTimeout(t);
    return end;
  };
  return { url, act, stop, log: () => log };
}

// A page of the context with its errors and a count of the commands it invokes.
async function openPage(context, { clock = false } = {}) {
  const page = await context.newPage();
  await page.setViewportSize({ width: 1200, height: 800 });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  const asked = new Map();
  page.on("websocket", (ws) =>
    ws.on("framesent", (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (m.kind === "invoke") asked.set(m.command, (asked.get(m.command) ?? 0) + 1);
      } catch {}
    }),
  );
  // An account host already chosen, so the first start's host probe does not cover the page.
  await page.addInitScript(() => {
    if (!localStorage.getItem("tolvanevpn:api_host"))
      localStorage.setItem("tolvanevpn:api_host", JSON.stringify({ value: "http://127.0.0.1:9", expireAt: 0 }));
  });
  if (clock) await page.clock.install();
  // This script's own calls go over the page's bridge too; they are not the page's.
  const own = new Map();
  const count = (command) => (asked.get(command) ?? 0) - (own.get(command) ?? 0);
  const notices = () => page.$$eval(".notice-manager .MuiAlert-message", (els) => els.map((e) => e.textContent ?? ""));
  const invoke = async (command, args = {}) => {
    own.set(command, (own.get(command) ?? 0) + 1);
    return page.evaluate(([c, a]) => window.__TOLVANE_BRIDGE__.invoke(c, a), [command, args]);
  };
  const settled = () =>
    page.waitForFunction(() => [...document.querySelectorAll(".MuiDialog-container")].every((e) => getComputedStyle(e).opacity === "1"));
  // Every call the page has made, this script's own left out.
  const total = () => [...asked.keys()].reduce((sum, command) => sum + count(command), 0);
  return { page, errors, count, total, notices, invoke, settled };
}

// Waits until the page asked `command` more than `before` times, and then for the answers and the window
// questions the page asks after it to come back: a marker call after two frames goes out behind what the
// page asks in reaction to what it has been answered, and two rounds of it in a row in which the page
// asked nothing else end the wait.
async function askedAgain(p, command, before) {
  await until(`${command} asked again`, () => p.count(command) > before);
  for (let quiet = 0; quiet < 2; ) {
    const total = p.total();
    const markers = p.count("get_app_uptime");
    await markerAfterTwoFrames(p.page, "bridge", "get_app_uptime");
    await until("the marker call", () => p.count("get_app_uptime") > markers);
    quiet = p.total() === total + 1 ? quiet + 1 : 0;
  }
}

const MIGRATION = "[role=dialog]:has([data-prompt='service-migration'])";
const PRIVILEGE = "[role=dialog]:has([data-prompt='privilege'])";

const { context, close: closeChromium } = await launchChromium();
const running = new Set();
// The service the installer starts runs in a session of its own: ended by the pid it recorded.
let serviceManager = null;
const endService = () => {
  if (!serviceManager || !existsSync(serviceManager)) return;
  for (const name of readdirSync(serviceManager)) {
    try {
      const record = JSON.parse(readFileSync(join(serviceManager, name), "utf8"));
      if (record.state === 4 && record.pid) process.kill(record.pid, "SIGTERM");
    } catch {}
  }
};
process.on("exit", endService);

try {
  // ---- 1. the global merge and the traffic block ----
  {
    const { home, env, children } = await programHome("tolvane-program-events-");
    mkdirSync(join(home, "profiles"));
    writeFileSync(join(home, "profiles.yaml"),
      "current: Lmain\nitems:\n- {uid: Lmain, type: local, name: Main, file: Lmain.yaml}\n- {uid: Merge, type: merge, name: Merge, file: Merge.yaml}\n");
    writeFileSync(join(home, "profiles", "Lmain.yaml"), "proxies: []\nproxy-groups: []\nrules: [\"MATCH,DIRECT\"]\n");
    writeFileSync(join(home, "profiles", "Merge.yaml"), "mixed-port: 17999\n");
    const app = await startProgram(env, children);
    running.add(app);
    const p = await openPage(context);
    await p.page.goto(app.url);

    const discarded = "Extensions wrote mixed-port, which Settings manages, so those values were discarded";
    const shownOnce = await until("the discarded-keys warning", async () => (await p.notices()).includes(discarded)).then(() => true, () => false);
    check(shownOnce, `the discarded-keys warning of the global merge shows at start (${JSON.stringify(await p.notices())})`);

    // The traffic block on the home page, in both styles and with its tooltip.
    const points = async () => Number(/Points: (\d+)/.exec((await p.page.textContent(".traffic-graph__diagnostics").catch(() => "")) ?? "")?.[1] ?? 0);
    await until("some points", async () => (await points()) >= 5);
    const block = p.page.locator(".home-card", { has: p.page.locator("canvas") });
    await block.screenshot({ path: join(outDir, "program-traffic-smooth.png") });
    const graph = p.page.locator(".traffic-stats .traffic-graph");
    const box = await graph.boundingBox();
    await graph.click({ position: { x: box.width * 0.6, y: box.height * 0.5 } });
    await until("the linear style", async () => (await graph.getAttribute("data-style")) === "linear");
    await p.page.mouse.move(1, 1);
    await p.page.waitForSelector(".traffic-graph__tooltip", { state: "detached" });
    await block.screenshot({ path: join(outDir, "program-traffic-linear.png") });
    await graph.hover({ position: { x: box.width * 0.7, y: box.height * 0.5 } });
    await p.page.waitForSelector(".traffic-graph__tooltip");
    await block.screenshot({ path: join(outDir, "program-traffic-hover.png") });
    check(true, "the block was shot smooth, linear and with its tooltip");

    // A reload catches up again, but the warning was handed over once.
    const takes = p.count("take_discarded_keys_notice");
    await p.page.reload();
    await askedAgain(p, "take_discarded_keys_notice", takes);
    check(!(await p.notices()).includes(discarded), "after a reload the discarded-keys warning is not shown again");
    check(p.errors.length === 0, `no page errors ${p.errors.join("; ")}`);
    await p.page.close();
    await app.stop();
    running.delete(app);
  }

  // ---- the stand-in service, installed once, then made an older build through its knobs ----
  const svc = mkdtempSync(join(tmpdir(), "tolvane-program-events-svc-"));
  chmodSync(svc, 0o755);
  process.on("exit", () => rmSync(svc, { recursive: true, force: true }));
  serviceManager = join(svc, "manager");
  for (const d of ["manager", "state", "lock", "tmp"]) mkdirSync(join(svc, d), { mode: 0o700 });
  const knobs = join(svc, "knobs.json");
  const older = () => writeFileSync(knobs, JSON.stringify({ protocol: { epoch: 3 } }));
  writeFileSync(knobs, "{}");
  const serviceEnv = {
    TOLVANE_SERVICE_PIPE_DIR: join(svc, "pipe"),
    TOLVANE_SERVICE_STATE_DIR: join(svc, "state"),
    TOLVANE_SERVICE_KNOBS: knobs,
    TOLVANE_SERVICE_MANAGER_DIR: serviceManager,
    TOLVANE_LOCK_DIR: join(svc, "lock"),
    TOLVANE_TEMP_DIR: join(svc, "tmp"),
  };
  // A fresh service with both cores approved; one that runs is ended first.
  const installService = () => {
    const cores = ["zelto-mihomo", "zelto-mihomo-alpha"].flatMap((c) => ["--core", c, join(appDir, c)]);
    const ran = spawnSync(join(appDir, "resources", "clash-zelto-service-install"), ["--prepare-install", "--prompt", "install", ...cores], {
      env: { ...process.env, ...serviceEnv },
      encoding: "utf8",
    });
    check(ran.status === 0, `the stand-in service is installed (${ran.status} ${ran.stderr})`);
  };
  installService();

  // ---- 2. the older service: the migration prompt, the privilege prompt, the core lost while minimised ----
  {
    older();
    const { env, children } = await programHome("tolvane-program-events-service-");
    const app = await startProgram({ ...env, ...serviceEnv }, children);
    running.add(app);
    const p = await openPage(context);
    await p.page.goto(app.url);
    const prompt = await p.page.waitForSelector(MIGRATION);
    await p.page.waitForSelector(`${MIGRATION} button:has-text('Reinstall service')`);
    const state = await p.invoke("get_runtime_state");
    check(state.service === "versionMismatch" && state.sidecarAllowed === false && state.serviceNeedsAttention === true,
      `the program reports the older service as needing attention (${JSON.stringify(state)})`);
    check((await prompt.textContent()).includes("Service update required"), "the migration prompt opens by itself and offers to reinstall");
    await p.settled();
    await p.page.screenshot({ path: join(outDir, "program-migration-prompt.png") });
    await p.page.click(`${MIGRATION} button:has-text('Reinstall service')`);
    const success = await until("the success notice", async () => (await p.notices()).includes("The service is ready"))
      .then(() => true, () => false);
    await p.page.waitForSelector(MIGRATION, { state: "detached" }).catch(() => null);
    const after = await p.invoke("get_runtime_state");
    check(success && !(await p.page.$(MIGRATION)) && after.mode === "Service" && after.service === "ready",
      `reinstalled and restarted: the core runs as Service, the success notice showed, the prompt closed (${JSON.stringify(after)})`);
    check(p.count("reinstall_service") === 1 && p.count("restart_core") === 1, "one reinstall and one restart");

    // The service refuses the next start for its location: the privilege prompt offers to repair.
    writeFileSync(knobs, JSON.stringify({ codes: { "/clash/start": 1003 }, messages: { "/clash/start": "the core's location is not trusted" } }));
    await p.invoke("restart_core").catch(() => null);
    const privilege = await p.page.waitForSelector(PRIVILEGE).catch(() => null);
    check(!!privilege && (await privilege.textContent()).includes("Repair service"), "a start refused for its location opens the privilege prompt");
    if (privilege) {
      await p.settled();
      await p.page.screenshot({ path: join(outDir, "program-privilege-prompt.png") });
      writeFileSync(knobs, "{}");
      const reinstalls = p.count("reinstall_service");
      // The refusal also leaves the service unavailable, so the migration prompt opens beside this
      // one, above or below it by which opened last; the click goes to this prompt's button itself.
      await p.page.$eval(`${PRIVILEGE} button:has-text('Reinstall service')`, (button) => button.click());
      await p.page.waitForSelector(PRIVILEGE, { state: "detached" }).catch(() => null);
      await p.page.waitForSelector(MIGRATION, { state: "detached" }).catch(() => null);
      const repaired = await p.invoke("get_runtime_state");
      check(!(await p.page.$(PRIVILEGE)) && !(await p.page.$(MIGRATION)) && p.count("reinstall_service") === reinstalls + 1 && repaired.mode === "Service",
        `its reinstall brings the core back to the service and both prompts close (${JSON.stringify(repaired)})`);
    }
    // The service's core stops while the window is minimised: nothing; restored and focused: once;
    // the next focus: not again.
    const minimized = await app.act("minimize");
    check(minimized.minimized === true, `the switch minimised the window (${JSON.stringify(minimized)})`);
    const stopped = "The service's core stopped unexpectedly";
    const stopNotices = async () => (await p.notices()).filter((t) => t.startsWith(stopped)).length;
    let reads = p.count("get_core_startup_error");
    writeFileSync(knobs, JSON.stringify({ status_sequence: ["Fatal"] }));
    const lost = await until("the service's core given up", async () => (await p.invoke("get_core_startup_error"))?.kind === "serviceCoreStopped")
      .then(() => true, () => false);
    writeFileSync(knobs, "{}");
    check(lost, "the program records that the service's core stopped");
    await askedAgain(p, "get_core_startup_error", reads);
    check((await stopNotices()) === 0, `minimised: the start-up error is not shown (${JSON.stringify(await p.notices())})`);
    reads = p.count("get_core_startup_error");
    await app.act("restore");
    await app.act("focus");
    const shown = await until("the start-up error", async () => (await stopNotices()) > 0).then(() => true, () => false);
    check(shown && p.count("get_core_startup_error") > reads, "restored and focused: the start-up error shows");
    reads = p.count("get_core_startup_error");
    await app.act("blur");
    await app.act("focus");
    await askedAgain(p, "get_core_startup_error", reads);
    check((await stopNotices()) === 1, `the next focus does not show it again (${JSON.stringify(await p.notices())})`);

    check(p.errors.length === 0, `no page errors ${p.errors.join("; ")}`);
    await p.page.close();
    await app.stop();
    running.delete(app);
  }

  // ---- 3. the older service again, with an installer whose cores fail verification ----
  {
    // The core the service still runs for the last program's session goes with a fresh service.
    installService();
    older();
    const { env, children } = await programHome("tolvane-program-events-sidecar-");
    const outcome = "verification:zelto-mihomo=rejected/digest_mismatch,zelto-mihomo-alpha=rejected/digest_mismatch";
    const app = await startProgram({ ...env, ...serviceEnv, TOLVANE_INSTALLER_OUTCOME: outcome }, children);
    running.add(app);
    // The page's clock, so the warning's lack of a time limit is seen without waiting it out.
    const p = await openPage(context, { clock: true });
    await p.page.goto(app.url);
    await p.page.waitForSelector(`${MIGRATION} button:has-text('Reinstall service')`);
    await p.page.click(`${MIGRATION} button:has-text('Reinstall service')`);
    const fallback = "The core runs in Sidecar mode because";
    const warned = await until("the fallback warning", async () => (await p.notices()).some((t) => t.startsWith(fallback)))
      .then(() => true, () => false);
    await p.page.waitForSelector(MIGRATION, { state: "detached" }).catch(() => null);
    const state = await p.invoke("get_runtime_state");
    check(warned && !(await p.page.$(MIGRATION)) && state.mode === "Sidecar",
      `the Sidecar answer: the fallback warning, the prompt closed, the core in Sidecar mode (${JSON.stringify(state)} ${JSON.stringify(await p.notices())})`);
    if (!warned) console.error(app.log().slice(-6000));
    await p.page.clock.fastForward(60000);
    check((await p.notices()).some((t) => t.startsWith(fallback)), "the fallback warning has no time limit");
    await p.page.clock.resume();
    check(p.errors.length === 0, `no page errors ${p.errors.join("; ")}`);
    await p.page.close();
    await app.stop();
    running.delete(app);
  }

  // ---- 4. the settings' key deleted: the page tells the user once to enter the WebDAV account again ----
  {
    const { home, env, children } = await programHome("tolvane-program-events-key-");
    let app = await startProgram(env, children);
    running.add(app);
    let p = await openPage(context);
    await p.page.goto(app.url);
    // The start-up's own settings work refuses a save for a moment.
    const account = { url: "https://dav.example.test/backups", username: "ana", password: "s3cret" };
    await until("the WebDAV account saved", () => p.invoke("save_webdav_config", account).then(() => true, () => false));
    await until("a setting changed", () => p.invoke("patch_zelto_config", { payload: { theme_mode: "dark" } }).then(() => true, () => false));
    await p.page.close();
    await app.stop();
    running.delete(app);
    rmSync(join(home, ".encryption_key"));

    app = await startProgram(env, children);
    running.add(app);
    p = await openPage(context);
    await p.page.goto(app.url);
    const told = "The saved WebDAV account could not be decrypted";
    const shown = await until("the WebDAV account notice", async () => (await p.notices()).some((t) => t.startsWith(told)))
      .then(() => true, () => false);
    check(shown, `the start's notice asks for the WebDAV account again (${JSON.stringify(await p.notices())})`);
    const settings = await p.invoke("get_zelto_config");
    check(settings.language === "en" && settings.theme_mode === "dark" && !settings.webdav_url && !settings.webdav_password,
      `the other settings are kept, the account is empty (${settings.language}, ${settings.theme_mode}, ${settings.webdav_url})`);
    await p.page.screenshot({ path: join(outDir, "program-webdav-account-notice.png") });
    const takes = p.count("take_webdav_account_notice");
    await p.page.reload();
    await askedAgain(p, "take_webdav_account_notice", takes);
    check(!(await p.notices()).some((t) => t.startsWith(told)), "after a reload the notice is not shown again");
    check(p.errors.length === 0, `no page errors ${p.errors.join("; ")}`);
    await p.page.close();
    await app.stop();
    running.delete(app);
  }
} catch (e) {
  check(false, String(e?.stack ?? e));
  for (const app of running) console.error(app.log().slice(-4000));
} finally {
  await closeChromium();
  for (const app of running) await app.stop();
  endService();
}
finish();

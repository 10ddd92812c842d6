// The live views in Debian's headless Chromium against the stand-in core as a process: the traffic
// block and the navigation's indicator read the stand-in's own streams, which the page opens over
// real WebSockets as the back end's controller client would; the stand-in's test routes break the
// streams and record what was opened. Back-end commands the program does not serve yet (run state,
// take_* notices, service actions, window state) answer from a small model in this script that
// keeps its state across page reloads. Saves screenshots of the block and of both prompts.
// Usage: node live-views.mjs DIST_DIR CORE_PROGRAM OUT_DIR
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { checks } from "./checks.mjs";
import { launchChromium } from "./chromium.mjs";
import { serveDist } from "./serve-dist.mjs";
import { backendSettled, installBridge } from "./standin-bridge.mjs";
import { startStandin, until } from "./standin-core.mjs";

const [dist, coreProgram, outDir] = process.argv.slice(2);
if (!dist || !coreProgram || !outDir) {
  console.error("usage: live-views.mjs DIST_DIR CORE_PROGRAM OUT_DIR");
  process.exit(2);
}

const { check, finish } = checks("live views");
// --- the stand-in core ---
const home = mkdtempSync(join(tmpdir(), "tolvane-live-"));
const SECRET = "live-views-secret";
const failMarker = join(home, "fail-next-start");
writeFileSync(
  join(home, "config.yaml"),
  `mixed-port: 0\nexternal-controller: 127.0.0.1:0\nsecret: ${SECRET}\nmode: rule\nproxies: []\nproxy-groups: []\nrules: ["MATCH,DIRECT"]\n`,
);
const coreEnv = { TOLVANE_CORE_TEST_ROUTES: "1", TOLVANE_CORE_FAIL_START_FILE: failMarker };
const startCore = () => startStandin(coreProgram, { home, config: join(home, "config.yaml"), env: coreEnv });
const core = startCore();
// Whatever ends this script, the stand-in and its folder go with it.
process.on("exit", () => {
  core.child.kill("SIGKILL");
  rmSync(home, { recursive: true, force: true });
});
const corePort = await core.port;
const coreCall = async (method, path, body) => {
  const r = await fetch(`http://127.0.0.1:${corePort}${path}`, { method, headers: { authorization: `Bearer ${SECRET}` }, body });
  return r.status === 204 ? null : r.json();
};
const openStreams = async (kind) => (await coreCall("GET", "/test/record")).streams.filter((s) => s.kind === kind && s.open).length;
const allStreams = async (kind) => (await coreCall("GET", "/test/record")).streams.filter((s) => s.kind === kind).length;

// --- the back end's model for the commands the program does not serve yet ---
const backend = {
  zelto: { language: "en", theme_mode: "light", menu_order: [], notice_position: "top-right", traffic_graph: true, enable_memory_usage: true },
  run: { mode: "Sidecar", service: "unavailable", serviceUnavailableReason: null, pendingAction: null, sidecarAllowed: true, isAdmin: false,
    opInFlight: false, serviceUsable: false, tunCapable: false, serviceNeedsAttention: false },
  failures: [],
  // What a global merge that set a settings-managed key leaves: handed over once.
  discardedKeys: "mixed-port",
  startupError: null,
  visible: true,
  minimized: false,
  reinstallAnswer: null,
  calls: [],
};
const ANSWERS = {
  get_zelto_config: () => backend.zelto,
  patch_zelto_config: ({ payload }) => void Object.assign(backend.zelto, payload),
  get_runtime_state: () => backend.run,
  get_pending_failures: () => backend.failures,
  get_sidecar_failure: () => ({ revision: 0, detail: null }),
  get_profiles: () => ({ current: null, items: [] }),
  get_proxy_view: () => ({ schemaVersion: 1, groups: [], proxies: {} }),
  // The stand-in serves no rules: the model answers the controller's rule list and providers.
  get_clash_logs: () => [
    'time="2026-12-16T10:00:01Z" level=info msg="[TCP] 127.0.0.1:50100 --> example.com:443 match DomainSuffix(example.com) using Proxy"',
    'time="2026-12-16T10:00:02Z" level=warning msg="[DNS] resolve slow.example took 1800ms"',
    'time="2026-12-16T10:00:03Z" level=error msg="[TCP] dial Proxy (match Match/) to blocked.example:443 error: connect refused"',
  ],
  "plugin:mihomo|get_rules": () => ({
    rules: [
      { type: "DOMAIN-SUFFIX", payload: "example.com", proxy: "Proxy" },
      { type: "GEOIP", payload: "LAN", proxy: "DIRECT" },
      { type: { Unknown: "X-NEW" }, payload: "", proxy: "REJECT-DROP" },
      { type: "MATCH", payload: "", proxy: "Proxy" },
    ],
  }),
  "plugin:mihomo|get_rule_providers": () => ({
    providers: { ads: { ruleCount: 120, updatedAt: new Date(Date.now() - 3600e3).toISOString(), vehicleType: "HTTP", behavior: "domain" } },
  }),
  get_clash_info: () => ({ mixed_port: 7897, socks_port: 0, port: 0, server: `127.0.0.1:${corePort}`, secret: SECRET }),
  take_discarded_keys_notice: () => {
    const keys = backend.discardedKeys;
    backend.discardedKeys = null;
    return keys;
  },
  take_dns_override_notice: () => false,
  take_webdav_account_notice: () => false,
  take_service_repair_notice: () => false,
  take_service_owner_notice: () => null,
  take_service_fallback_notice: () => null,
  get_core_startup_error: () => backend.startupError,
  reinstall_service: () => {
    if (backend.reinstallAnswer) return backend.reinstallAnswer;
    backend.run = { ...backend.run, service: "running", serviceUsable: true, serviceNeedsAttention: false };
    return null;
  },
  restart_core: () => {
    if (backend.run.service === "running") backend.run = { ...backend.run, mode: "Service" };
    return null;
  },
  dismiss_pending_failure: () => null,
  "plugin:window|is_visible": () => backend.visible,
  "plugin:window|is_minimized": () => backend.minimized,
  "plugin:window|is_maximized": () => false,
  "plugin:window|is_decorated": () => false,
  "plugin:window|theme": () => "light",
};
const calls = (command) => backend.calls.filter((c) => c === command).length;

const { base, server } = await serveDist(dist);
const { context, close: closeChromium } = await launchChromium();
try {
  const page = context.pages()[0] ?? (await context.newPage());
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  // Every page of the context gets the bridge and the model.
  await context.exposeFunction("__tolvaneBackend", (command, args) => {
    backend.calls.push(command);
    const answer = ANSWERS[command];
    if (!answer) return { value: null };
    try {
      const value = answer(args);
      return { value: value === undefined ? null : value };
    } catch (error) {
      return { error: String(error) };
    }
  });
  await context.addInitScript(installBridge, { port: corePort, secret: SECRET });
  const emit = (event, payload) => page.evaluate(([e, p]) => window.__emit(e, p), [event, payload]);
  const noticeTexts = () => page.$$eval(".notice-manager .MuiAlert-message", (els) => els.map((e) => e.textContent));
  const loaded = async () => {
    await page.waitForSelector(".traffic-stats .stat-card");
    await until("the catch-up", async () => calls("get_core_startup_error") > 0);
  };

  // Start: the discarded-keys warning of the global merge shows once; a reload does not show it again.
  await page.goto(`${base}/`);
  await loaded();
  const discarded = "Extensions wrote mixed-port, which Settings manages, so those values were discarded";
  await until("the discarded-keys warning", async () => (await noticeTexts()).includes(discarded));
  check(true, "the discarded-keys warning shows at start");
  const takesBefore = calls("take_discarded_keys_notice");
  await page.reload();
  await loaded();
  await until("the catch-up after the reload", async () => calls("take_discarded_keys_notice") > takesBefore);
  await backendSettled(page, backend.calls);
  check(!(await noticeTexts()).includes(discarded), "after a reload the warning is not shown again");

  // Tiles show the stand-in's values; the indicator and the block share one stream of each kind.
  const tiles = async () =>
    page.$$eval(".traffic-stats .stat-card", (els) => Object.fromEntries(els.map((e) => [e.getAttribute("data-stat"), e.querySelector(".stat-card__value").textContent])));
  const bytes = (text) => {
    const m = /^([\d.]+)(B|KB|MB|GB|TB)/.exec(text);
    return m ? Number(m[1]) * 1024 ** ["B", "KB", "MB", "GB", "TB"].indexOf(m[2]) : NaN;
  };
  const near = (shown, real) => Math.abs(bytes(shown) - real) <= Math.max(0.01 * real, 0.006);
  const standinConnections = (await coreCall("GET", "/connections")).connections.length;
  const agreed = await until("tiles equal to the stand-in's last frames", async () => {
    const [t, frames] = [await tiles(), await page.evaluate(() => window.__lastFrames)];
    const traffic = frames.ws_traffic;
    if (!traffic || !frames.ws_memory || traffic.up === 0) return null;
    const ok = near(t["Upload Speed"], traffic.up) && near(t["Download Speed"], traffic.down) && near(t["Uploaded"], traffic.upTotal) &&
      near(t["Downloaded"], traffic.downTotal) && near(t["Core Usage"], frames.ws_memory.inuse) && t["Active Connections"] === String(standinConnections);
    return ok ? { t, traffic } : null;
  });
  check(!!agreed, `tiles show the stand-in's values ${JSON.stringify(agreed?.t)}`);
  check((await openStreams("traffic")) === 1 && (await openStreams("memory")) === 1 && (await openStreams("connections")) === 1,
    "the indicator and the block share one traffic, one memory and one connections stream");

  // Breaking the streams: a new traffic stream opens a second later.
  const trafficBefore = await allStreams("traffic");
  const broke = Date.now();
  await coreCall("POST", "/test/break-streams");
  await until("a new traffic stream", async () => (await openStreams("traffic")) === 1 && (await allStreams("traffic")) > trafficBefore);
  const after = Date.now() - broke;
  check(after >= 950, `the new stream opened ${after} ms after the break`);
  check((await allStreams("traffic")) === trafficBefore + 1, "exactly one new traffic stream");

  // The block with points: smooth, linear (a click on the graph) and the hover tooltip.
  await until("some points", async () => {
    const d = await page.textContent(".traffic-graph__diagnostics");
    return Number(/Points: (\d+)/.exec(d)?.[1] ?? 0) >= 4;
  });
  const block = page.locator(".home-card", { has: page.locator("canvas") });
  await block.screenshot({ path: join(outDir, "traffic-block-smooth.png") });
  const graph = page.locator(".traffic-stats__graph");
  const box = await graph.boundingBox();
  await page.mouse.click(box.x + box.width * 0.6, box.y + box.height * 0.7);
  check((await page.getAttribute(".traffic-graph", "data-style")) === "linear", "a click on the graph switches to linear");
  await page.click(".traffic-graph__range");
  check((await page.getAttribute(".traffic-graph", "data-style")) === "linear" && (await page.getAttribute(".traffic-graph", "data-range")) === "1",
    "the range label gives 1 minute and keeps the style");
  await page.click(".traffic-graph__range");
  await page.click(".traffic-graph__range");
  await block.screenshot({ path: join(outDir, "traffic-block-linear.png") });
  await page.mouse.move(box.x + box.width * 0.5, box.y + box.height * 0.5);
  await page.mouse.move(box.x + box.width * 0.55, box.y + box.height * 0.5);
  const tip = await page.waitForSelector(".traffic-graph__tooltip").then((e) => e.textContent());
  check(/↑ .+\/s/.test(tip) && /↓ .+\/s/.test(tip), `the hover tooltip shows both speeds (${tip})`);
  await block.screenshot({ path: join(outDir, "traffic-block-hover.png") });
  await page.mouse.move(0, 0);

  // Hidden window: the graph and the streams stop; shown again, a snapshot arrives at once.
  const pointsShown = async () => Number(/Points: (\d+)/.exec((await page.textContent(".traffic-graph__diagnostics").catch(() => "")) ?? "")?.[1] ?? -1);
  const before = await pointsShown();
  backend.visible = false;
  await emit("window://focus-changed", false);
  await page.waitForSelector(".traffic-graph", { state: "detached" });
  await until("the streams released", async () => (await openStreams("traffic")) === 0 && (await openStreams("memory")) === 0);
  check(true, "hiding the window removes the graph and releases the streams");
  backend.visible = true;
  await emit("window://focus-changed", true);
  await page.waitForSelector(".traffic-graph");
  const again = await until("a snapshot", async () => ((await pointsShown()) >= before ? pointsShown() : null));
  check(again >= before, `shown again, the graph has its points at once (${again} ≥ ${before})`);

  // A failed core restart while the window is minimised: nothing; restore and focus: once.
  await coreCall("POST", "/test/fail-next-start", "Start failed: the stand-in was told to fail");
  const failed = await startCore().ended;
  const fatal = /level=fatal msg="([^"]*)"/.exec(failed.err)?.[1];
  check(failed.code === 1 && fatal === "Start failed: the stand-in was told to fail", `the stand-in's next start failed (${failed.code}: ${fatal})`);
  backend.minimized = true;
  backend.startupError = { kind: "sidecarStartFailed", detail: fatal };
  const readsBefore = calls("get_core_startup_error");
  await emit("zelto://notice-message", ["core_start::error", ""]);
  await until("the start-up error read", async () => calls("get_core_startup_error") > readsBefore);
  await backendSettled(page, backend.calls);
  const startError = (texts) => texts.filter((t) => t.startsWith("Failed to start the core")).length;
  check(startError(await noticeTexts()) === 0, "minimised: the start-up error is not shown");
  backend.minimized = false;
  const reads = calls("get_core_startup_error");
  await emit("window://focus-changed", true);
  await until("the error shown", async () => startError(await noticeTexts()) === 1);
  check((await noticeTexts()).some((t) => t.includes(fatal)), "restored and focused: the error shows with the core's text");
  await emit("window://focus-changed", true);
  await until("the next read", async () => calls("get_core_startup_error") > reads + 1);
  await backendSettled(page, backend.calls);
  check(startError(await noticeTexts()) === 1, "the next focus does not show it again");
  backend.startupError = null;

  // enable_memory_usage off: five tiles and no memory stream at the stand-in.
  backend.zelto.enable_memory_usage = false;
  await page.reload();
  await loaded();
  await until("five tiles", async () => (await page.$$(".traffic-stats .stat-card")).length === 5);
  await until("the traffic stream back", async () => (await openStreams("traffic")) === 1);
  await backendSettled(page, backend.calls);
  const opened = await page.evaluate(() => window.__openedStreams);
  check(opened.includes("ws_traffic") && !opened.includes("ws_memory") && (await openStreams("memory")) === 0,
    `no memory stream at the stand-in with enable_memory_usage off (${opened})`);
  check(!(await page.$(".layout-traffic [aria-label='Core Usage']")), "the indicator leaves out the memory row");
  backend.zelto.enable_memory_usage = true;

  // The migration prompt: an older service, Sidecar not allowed. Reinstall, restart, Service mode.
  const attention = { ...backend.run, mode: "NotRunning", service: "versionMismatch", sidecarAllowed: false, serviceNeedsAttention: true, serviceUsable: false };
  backend.run = attention;
  await emit("zelto://run-state-changed", attention);
  const prompt = await page.waitForSelector("[role=dialog]:has([data-prompt='service-migration'])");
  check((await prompt.textContent()).includes("Service update required"), "the migration prompt opens by itself");
  check((await page.$$("[role=dialog] button")).length > 0 && !!(await page.$("[role=dialog] button:has-text('Reinstall service')")),
    "it offers to reinstall");
  await page.waitForFunction(() => [...document.querySelectorAll(".MuiDialog-container")].every((e) => getComputedStyle(e).opacity === "1"));
  await page.screenshot({ path: join(outDir, "service-migration-prompt.png") });
  await page.click("[role=dialog] button:has-text('Reinstall service')");
  await until("the success notice", async () => (await noticeTexts()).includes("The service is ready"));
  await page.waitForSelector("[role=dialog]:has([data-prompt='service-migration'])", { state: "detached" });
  check(backend.run.mode === "Service" && calls("reinstall_service") === 1 && calls("restart_core") === 1,
    "reinstalled, restarted, the core runs as Service and the prompt closed");

  // With the Sidecar answer: the untimed fallback warning.
  backend.run = attention;
  backend.reinstallAnswer = { status: "sidecar", reason: "the service refused to run the core" };
  await emit("zelto://run-state-changed", attention);
  await page.waitForSelector("[role=dialog]:has([data-prompt='service-migration'])");
  await page.click("[role=dialog] button:has-text('Reinstall service')");
  const fallback = "The core runs in Sidecar mode because the service refused to run the core";
  // The warning carries its link to the repair instructions after the text.
  await until("the fallback warning", async () => (await noticeTexts()).some((t) => t.startsWith(fallback)));
  check(true, "a Sidecar answer shows the fallback warning");
  backend.run = { ...attention, mode: "Sidecar", sidecarAllowed: true, serviceNeedsAttention: false };
  await emit("zelto://run-state-changed", backend.run);
  await page.waitForSelector("[role=dialog]:has([data-prompt='service-migration'])", { state: "detached" });

  // The privilege prompt from a pending failure.
  backend.failures = [{ code: "SYSPROXY_PRIVILEGE_REQUIRED", detail: "access denied", operation: "systemProxyEnable", sequence: 7 }];
  await emit("zelto://pending-failures-changed", null);
  const privilege = await page.waitForSelector("[role=dialog]:has([data-prompt='privilege'])");
  check((await privilege.textContent()).includes("Could not set the system proxy"), "the privilege prompt opens for the pending failure");
  // After the dialog's fade-in, so the picture shows the prompt and not the page through it.
  await page.waitForFunction(() => [...document.querySelectorAll(".MuiDialog-container")].every((e) => getComputedStyle(e).opacity === "1"));
  await page.screenshot({ path: join(outDir, "privilege-prompt.png") });
  await page.click("[role=dialog] button:has-text('Later')");
  await page.waitForSelector("[role=dialog]:has([data-prompt='privilege'])", { state: "detached" });
  check(true, "Later closes it");

  // The repeat window of refresh-proxy-config reads the page's clock, so Playwright's clock drives it:
  // events at 0, 500 and 900 ms refresh the proxy view at 0 and 900.
  await page.close();
  const timed = await context.newPage();
  timed.on("pageerror", (e) => errors.push(String(e)));
  await timed.clock.install();
  const startReads = calls("get_core_startup_error");
  await timed.goto(`${base}/`);
  await timed.waitForSelector(".traffic-stats .stat-card");
  await until("the catch-up", async () => calls("get_core_startup_error") > startReads);
  await timed.clock.pauseAt((await timed.evaluate(() => Date.now())) + 1000);
  const views = () => calls("get_proxy_view");
  const refresh = () => timed.evaluate(() => window.__emit("zelto://refresh-proxy-config", null));
  const first = views();
  await refresh();
  await until("the first refresh", async () => views() === first + 1);
  await timed.clock.fastForward(500);
  await refresh();
  // The paused clock holds the frames and timers a marker would wait for: the marker goes out in a
  // task of its own (a message, which the clock does not hold) once the event's handlers and their
  // promise steps have run, through the same exposed function as the read they would make.
  const marked = backend.calls.length;
  await timed.evaluate(() =>
    new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve(window.__tolvaneBackend("test:settled", {}));
      channel.port2.postMessage(null);
    }));
  check(backend.calls.slice(marked).includes("test:settled") && views() === first + 1, "a second event 500 ms later is dropped");
  await timed.clock.fastForward(400);
  await refresh();
  await until("the refresh at 900 ms", async () => views() === first + 2).catch(() => null);
  check(views() === first + 2, `a third event 900 ms after the first refreshes again (${views() - first} refreshes)`);

  // The rules page: the rules in order, an empty payload as "-", REJECT-DROP in the error colour.
  // Earlier steps left a pending failure whose prompt would cover the page.
  backend.failures = [];
  const rules = await context.newPage();
  rules.on("pageerror", (e) => errors.push(String(e)));
  await rules.goto(`${base}/rules`);
  await rules.waitForSelector("[data-testid=rule-row]");
  const ruleTexts = await rules.$$eval("[data-testid=rule-row]", (els) => els.map((e) => e.textContent));
  check(ruleTexts.length === 4 && ruleTexts[2] === "3-X-NEWREJECT-DROP", `the rules are listed in order (${ruleTexts.join(" | ")})`);
  const colours = await rules.$$eval("[data-testid=rule-policy]", (els) => els.map((e) => getComputedStyle(e).color));
  check(colours[2] === "rgb(255, 59, 48)", `REJECT-DROP is drawn in the error colour (${colours.join(", ")})`);
  await rules.fill("[data-testid=search-box-input]", "example");
  await until("the filtered rules", async () => (await rules.$$("[data-testid=rule-row]")).length === 1);
  check(true, "the search box filters the rules by payload");
  await rules.fill("[data-testid=search-box-input]", "");
  await until("all rules again", async () => (await rules.$$("[data-testid=rule-row]")).length === 4);
  await rules.screenshot({ path: join(outDir, "rules-page.png") });
  await rules.getByRole("button", { name: "Rule Provider" }).click();
  await rules.waitForSelector("[data-testid=rule-provider]");
  await rules.waitForFunction(() => getComputedStyle(document.querySelector(".MuiDialog-container")).opacity === "1");
  await rules.screenshot({ path: join(outDir, "rules-providers.png") });

  // The logs page: paused, its log stream is closed; resumed, a new one opens; Clear empties the list.
  const logsBefore = await openStreams("logs");
  const logs = await context.newPage();
  logs.on("pageerror", (e) => errors.push(String(e)));
  await logs.goto(`${base}/logs`);
  await until("the log stream", async () => (await openStreams("logs")) === logsBefore + 1);
  await logs.getByRole("button", { name: "Pause" }).click();
  await until("the closed log stream", async () => (await openStreams("logs")) === logsBefore);
  check(true, "paused, the logs page holds no log stream open");
  await logs.getByRole("button", { name: "Resume" }).click();
  await until("a new log stream", async () => (await openStreams("logs")) === logsBefore + 1);
  check(true, "resumed, the logs page opens a new log stream");
  await logs.waitForSelector("[data-testid=log-row]");
  await logs.screenshot({ path: join(outDir, "logs-page.png") });
  await logs.getByRole("button", { name: "Clear" }).click();
  await until("the cleared list", async () => (await logs.$$("[data-testid=log-row]")).length === 0);
  check(true, "Clear empties the log list");

  check(errors.length === 0, `no page errors ${errors.join("; ")}`);
} catch (e) {
  check(false, String(e?.stack ?? e));
} finally {
  await closeChromium();
  server.close();
  core.child.kill("SIGTERM");
  await core.ended;
  rmSync(home, { recursive: true, force: true });
}
finish();

// The live views through the real back end: the program in its headless shell (with its test switch)
// in a temporary home, and the stand-in core on the program's own controller pipe, where the
// program looks for its Sidecar core. The page's streams go through the program's controller
// client to the stand-in; the stand-in's test routes record and break them, and the shell's test
// switch hides, shows, minimises and focuses the window model as the desktop's user would.
// Saves BUILD/frontend/program-traffic-block.png and program-home.png.
// Usage: node program-live.mjs PROGRAM CORE_PROGRAM OUT_DIR
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { checks } from "./checks.mjs";
import { launchChromium } from "./chromium.mjs";
import { startHeadlessProgram } from "./program-process.mjs";
import { markerAfterTwoFrames, until } from "./standin-core.mjs";

const [program, coreProgram, outDir] = process.argv.slice(2);
if (!program || !coreProgram || !outDir) {
  console.error("usage: program-live.mjs PROGRAM CORE_PROGRAM OUT_DIR");
  process.exit(2);
}
const { check, finish } = checks("program live views");

const tmp = mkdtempSync(join(tmpdir(), "tolvane-program-live-"));
const data = join(tmp, "data");
const runtimeDir = join(tmp, "rt");
const coreHome = join(tmp, "core");
mkdirSync(data);
mkdirSync(runtimeDir, { mode: 0o700 });
mkdirSync(coreHome);
// English texts for the checks; the program fills in the other settings itself.
mkdirSync(join(data, "net.tolvane.vpn.desktop"));
writeFileSync(join(data, "net.tolvane.vpn.desktop", "zelto.yaml"), "language: en\n");
const children = new Set();
process.on("exit", () => {
  for (const c of children) c.kill("SIGKILL");
  rmSync(tmp, { recursive: true, force: true });
});

// The program's Sidecar controller pipe: named after the user's SID, as the program names it.
const sid = `S-1-22-1-${process.getuid()}`;
const pipe = `\\\\.\\pipe\\zelto-mihomo-sidecar-release-${createHash("sha256").update(sid).digest("hex")}`;

// --- the stand-in core on that pipe, with a TCP controller for this script's look at its record ---
const SECRET = "program-live-secret";
writeFileSync(
  join(coreHome, "config.yaml"),
  `mixed-port: 0\nexternal-controller: 127.0.0.1:0\nsecret: ${SECRET}\nmode: rule\nproxies: []\nproxy-groups: []\nrules: ["MATCH,DIRECT"]\n`,
);
const core = spawn(coreProgram, ["-d", coreHome, "-f", join(coreHome, "config.yaml"), "-ext-ctl-pipe", pipe], {
  env: { ...process.env, TOLVANE_RUNTIME_DIR: runtimeDir, TOLVANE_CORE_MIXED_PORT_ANY: "1", TOLVANE_CORE_TEST_ROUTES: "1" },
  stdio: ["ignore", "pipe", "pipe"],
});
children.add(core);
let coreOut = "";
core.stdout.on("data", (d) => (coreOut += d));
core.stderr.on("data", (d) => (coreOut += d));
const corePort = Number(await until("the stand-in's controller", () => /RESTful API listening at: 127\.0\.0\.1:(\d+)/.exec(coreOut)?.[1]));
const coreCall = async (method, path) => {
  const r = await fetch(`http://127.0.0.1:${corePort}${path}`, { method, headers: { authorization: `Bearer ${SECRET}` } });
  return r.status === 204 ? null : r.json();
};
const streams = async (kind, { open = true } = {}) =>
  (await coreCall("GET", "/test/record")).streams.filter((s) => s.kind === kind && (!open || s.open)).length;

// --- the program, headless, with the test switch ---
async function startProgram() {
  const env = { ...process.env, XDG_DATA_HOME: data, TOLVANE_RUNTIME_DIR: runtimeDir, TOLVANE_HEADLESS_TEST_SWITCH: "1" };
  const { child, url, ended } = await startHeadlessProgram(program, env, children);
  const base = new URL(url);
  const act = async (action) => {
    const r = await fetch(`${base.origin}/test/window/${action}?label=main&token=${base.searchParams.get("token")}`, { method: "POST" });
    return r.json();
  };
  // Ends the program as the desktop's session end would; answers how it ended.
  const stop = async () => {
    child.kill("SIGTERM");
    let killed = false;
    const t = setTimeout(() => {
      killed = true;
      child.kill("SIGKILL");
    }, 10000);
    const end = await ended;
    clearTimeout(t);
    return { ...end, killed };
  };
  return { url, act, stop };
}

const { context, close: closeChromium } = await launchChromium();
let running = null;
try {
  running = await startProgram();
  const page = context.pages()[0] ?? (await context.newPage());
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  // The last traffic and memory messages of the stream channels, by their shape, as the program delivered them.
  const last = { traffic: null, memory: null };
  const asked = new Map();
  page.on("websocket", (ws) => {
    ws.on("framesent", (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (m.kind === "invoke") asked.set(m.command, (asked.get(m.command) ?? 0) + 1);
      } catch {}
    });
    ws.on("framereceived", (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        const message = m.kind === "channel" ? m.frame?.message : undefined;
        if (message && typeof message === "object" && "upTotal" in message) last.traffic = message;
        if (message && typeof message === "object" && "inuse" in message) last.memory = message;
      } catch {}
    });
  });
  await page.goto(running.url);
  await page.waitForSelector(".traffic-stats .stat-card");

  // Tiles show the stand-in's values, which reached the page through the program.
  const tiles = async () =>
    page.$$eval(".traffic-stats .stat-card", (els) =>
      Object.fromEntries(els.map((e) => [e.getAttribute("data-stat"), e.querySelector(".stat-card__value").textContent])),
    );
  const bytes = (text) => {
    const m = /^([\d.]+)(B|KB|MB|GB|TB)/.exec(text ?? "");
    return m ? Number(m[1]) * 1024 ** ["B", "KB", "MB", "GB", "TB"].indexOf(m[2]) : NaN;
  };
  const near = (shown, real) => Math.abs(bytes(shown) - real) <= Math.max(0.01 * real, 0.006);
  const agreed = await until("tiles equal to the stand-in's last frames", async () => {
    const t = await tiles();
    const traffic = last.traffic;
    if (!traffic || !last.memory || traffic.up === 0) return null;
    const ok = near(t["Upload Speed"], traffic.up) && near(t["Download Speed"], traffic.down) && near(t["Uploaded"], traffic.upTotal) &&
      near(t["Downloaded"], traffic.downTotal) && near(t["Core Usage"], last.memory.inuse);
    return ok ? t : null;
  }).catch(() => null);
  check(!!agreed, `tiles show the stand-in's values through the program ${JSON.stringify(agreed ?? (await tiles()))}`);
  check((await streams("traffic")) === 1 && (await streams("memory")) === 1,
    "the indicator and the block share one traffic and one memory stream at the stand-in");

  // Breaking the streams at the stand-in: the program's stream ends, the page opens a new one a second later.
  const trafficBefore = await streams("traffic", { open: false });
  const broke = Date.now();
  await coreCall("POST", "/test/break-streams?with=error");
  await until("a new traffic stream", async () => (await streams("traffic")) === 1 && (await streams("traffic", { open: false })) > trafficBefore);
  const after = Date.now() - broke;
  check(after >= 950, `the new stream opened ${after} ms after the break`);
  check((await streams("traffic", { open: false })) === trafficBefore + 1, "exactly one new traffic stream");

  await until("some points", async () => Number(/Points: (\d+)/.exec(await page.textContent(".traffic-graph__diagnostics"))?.[1] ?? 0) >= 4);
  await page.locator(".home-card", { has: page.locator("canvas") }).screenshot({ path: join(outDir, "program-traffic-block.png") });
  await page.screenshot({ path: join(outDir, "program-home.png") });

  // The window hidden through the switch: the graph and the streams stop; shown again, the points come back at once.
  const pointsShown = async () =>
    Number(/Points: (\d+)/.exec((await page.textContent(".traffic-graph__diagnostics").catch(() => "")) ?? "")?.[1] ?? -1);
  await running.act("focus");
  const before = await pointsShown();
  const hidden = await running.act("hide");
  check(hidden.visible === false, `the switch hid the window (${JSON.stringify(hidden)})`);
  await page.waitForSelector(".traffic-graph", { state: "detached" }).catch(() => null);
  const released = await until("the streams released", async () => (await streams("traffic")) === 0 && (await streams("memory")) === 0)
    .then(() => true, () => false);
  check(released && !(await page.$(".traffic-graph")), "hidden, the graph is gone and the program's streams at the stand-in are closed");
  await running.act("show");
  await running.act("focus");
  await page.waitForSelector(".traffic-graph");
  const again = await until("a snapshot", async () => ((await pointsShown()) >= before ? pointsShown() : null)).catch(() => -1);
  check(again >= before, `shown again, the graph has its points at once (${again} ≥ ${before})`);

  // Minimised and restored through the switch: the page asks the window model and reads it, and
  // the focus that follows makes the page ask the program for the core's start-up error again.
  await running.act("minimize");
  const minimized = await page.evaluate(() => window.__TOLVANE_BRIDGE__.invoke("plugin:window|is_minimized", { label: "main" }));
  await running.act("restore");
  const restored = await page.evaluate(() => window.__TOLVANE_BRIDGE__.invoke("plugin:window|is_minimized", { label: "main" }));
  check(minimized === true && restored === false, `is_minimized follows the switch (${minimized}, ${restored})`);
  const reads = asked.get("get_core_startup_error") ?? 0;
  await running.act("focus");
  const reread = await until("the start-up error asked again", () => (asked.get("get_core_startup_error") ?? 0) > reads).then(() => true, () => false);
  check(reread, "restored and focused, the page asks for the core's start-up error");

  // enable_memory_usage off in the settings file: five tiles and no memory stream at the stand-in.
  const end = await running.stop();
  check(!end.killed, `the program ends on SIGTERM (${JSON.stringify(end)})`);
  running = null;
  await until("the program's streams closed", async () => (await streams("traffic")) === 0).catch(() => null);
  const settingsFile = join(data, "net.tolvane.vpn.desktop", "zelto.yaml");
  const settings = readFileSync(settingsFile, "utf8");
  writeFileSync(settingsFile, /^enable_memory_usage:/m.test(settings)
    ? settings.replace(/^enable_memory_usage:.*$/m, "enable_memory_usage: false")
    : `${settings.trimEnd()}\nenable_memory_usage: false\n`);
  const memoryBefore = await streams("memory", { open: false });
  const memoryAsks = asked.get("plugin:mihomo|ws_memory") ?? 0;
  running = await startProgram();
  await page.goto(running.url);
  await until("five tiles", async () => (await page.$$(".traffic-stats .stat-card")).length === 5).catch(() => null);
  check((await page.$$(".traffic-stats .stat-card")).length === 5, "five tiles with enable_memory_usage off");
  await until("the traffic stream back", async () => (await streams("traffic")) === 1).catch(() => null);
  // A marker call after two frames goes over the page's socket behind every stream it asks for.
  const uptimes = asked.get("get_app_uptime") ?? 0;
  await markerAfterTwoFrames(page, "bridge", "get_app_uptime");
  await until("the marker call", () => (asked.get("get_app_uptime") ?? 0) > uptimes);
  check((asked.get("plugin:mihomo|ws_memory") ?? 0) === memoryAsks && (await streams("memory", { open: false })) === memoryBefore,
    "no memory stream at the stand-in with enable_memory_usage off");

  check(errors.length === 0, `no page errors ${errors.join("; ")}`);
} catch (e) {
  check(false, String(e?.stack ?? e));
} finally {
  await closeChromium();
  if (running) await running.stop();
  core.kill("SIGTERM");
}
finish();

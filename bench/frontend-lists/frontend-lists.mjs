// The proxies page with a 5,000-member group among 200 groups of 40, and the connections table with
// 5,000 connections of which 10 % are replaced each second, measured in Debian's headless Chromium
// beside a plain-DOM page with a minimal virtual list (fixed rows, the same texts) fed the same
// captured proxy view and connection snapshots and doing the same steps. The pages read the stand-in
// core's answers through the browser checks' model of the back end. Prints both and the ratios.
// Usage: node frontend-lists.mjs DIST_DIR CORE_PROGRAM
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launchChromium } from "../../frontend/tests/browser/chromium.mjs";
import { controllerCommands, proxyView } from "../../frontend/tests/browser/proxy-view-model.mjs";
import { serveDist } from "../../frontend/tests/browser/serve-dist.mjs";
import { exposeBackend } from "../../frontend/tests/browser/standin-bridge.mjs";
import { coreClient, sleep, startStandin, until } from "../../frontend/tests/browser/standin-core.mjs";

const [dist, coreProgram] = process.argv.slice(2);
if (!dist || !coreProgram) {
  console.error("usage: frontend-lists.mjs DIST_DIR CORE_PROGRAM");
  process.exit(2);
}
const here = dirname(fileURLToPath(import.meta.url));
const PROXIES = 5000;
const GROUPS = 200;
const GROUP_SIZE = 40;
const SNAPSHOTS = 10;
const SCROLL_STEP = 1000;

// --- the profile and the stand-in ---
const home = mkdtempSync(join(tmpdir(), "tolvane-bench-lists-"));
const SECRET = "bench-lists";
const names = Array.from({ length: PROXIES }, (_, i) => `P${String(i).padStart(4, "0")}`);
const groups = Array.from({ length: GROUPS }, (_, g) => `  - {name: G${String(g).padStart(3, "0")}, type: select, proxies: [${
  Array.from({ length: GROUP_SIZE }, (_, k) => names[(g * 97 + k * 31) % PROXIES]).join(", ")}]}`);
writeFileSync(join(home, "config.yaml"), `mixed-port: 0
external-controller: 127.0.0.1:0
secret: ${SECRET}
mode: rule
proxies:
${names.map((n, i) => `  - {name: ${n}, type: ${i % 3 ? "ss" : "vmess"}, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: x, uuid: 00000000-0000-0000-0000-000000000000}`).join("\n")}
proxy-groups:
  - {name: Big, type: select, proxies: [${names.join(", ")}]}
${groups.join("\n")}
rules: ["MATCH,Big"]
`);
const core = startStandin(coreProgram, {
  home, config: join(home, "config.yaml"), env: { TOLVANE_CORE_CONNECTIONS: "5000", TOLVANE_CORE_CONNECTION_CHURN: "10" },
});
process.on("exit", () => {
  core.child.kill("SIGKILL");
  rmSync(home, { recursive: true, force: true });
});
const coreCall = coreClient(await core.port, SECRET);

// --- captured once, fed to both sides ---
const view = await proxyView(coreCall);
const snapshots = [];
for (let i = 0; i <= SNAPSHOTS; i++) {
  snapshots.push(await coreCall("GET", "/connections"));
  await sleep(1000);
}

const zelto = { language: "en", theme_mode: "light", menu_order: [], notice_position: "top-right", traffic_graph: false, enable_memory_usage: false, proxy_layout_column: 1 };
const ANSWERS = {
  get_zelto_config: () => zelto,
  get_runtime_state: () => ({ mode: "Sidecar", service: "unavailable", serviceUnavailableReason: null, pendingAction: null, sidecarAllowed: true,
    isAdmin: false, opInFlight: false, serviceUsable: false, tunCapable: false, serviceNeedsAttention: false }),
  get_pending_failures: () => [],
  get_sidecar_failure: () => ({ revision: 0, detail: null }),
  get_profiles: () => ({ current: "p1", items: [{ uid: "p1", type: "local", name: "Bench", latency_test_urls: {} }] }),
  get_proxy_view: () => view,
  get_clash_logs: () => [],
  "plugin:window|is_visible": () => true,
  "plugin:window|is_minimized": () => false,
  "plugin:window|theme": () => "light",
};
for (const [name, run] of Object.entries(controllerCommands(coreCall))) ANSWERS[`plugin:mihomo|${name}`] = run;

// Streams are fed by the benchmark: each open stream's channel gets what `__push` is handed.
function benchBridge() {
  const channels = new Map();
  let nextId = 1;
  window.__TOLVANE_BRIDGE__ = {
    async invoke(command, args) {
      const name = command.startsWith("plugin:mihomo|") ? command.slice("plugin:mihomo|".length) : null;
      if (name && name.startsWith("ws_") && name !== "ws_disconnect") {
        const id = nextId++;
        channels.set(id, { name, channel: Number(String(args.onMessage).split(":")[1]), index: 0 });
        return id;
      }
      if (name === "ws_disconnect") {
        channels.delete(args.id);
        return null;
      }
      const answer = await window.__tolvaneBackend(command, args);
      if ("error" in answer) throw answer.error;
      return answer.value;
    },
    listen: () => () => {},
  };
  window.__push = (name, frame) => {
    for (const c of channels.values()) {
      if (c.name === name) window.__TOLVANE_IPC__.deliverChannelMessage(c.channel, { index: c.index++, message: frame });
      if (name === "ws_connections" && c.name === "ws_connections_count") {
        window.__TOLVANE_IPC__.deliverChannelMessage(c.channel, { index: c.index++, message: { count: frame.connections.length } });
      }
    }
  };
}

// --- in-page measurements, the same for both sides ---
function nextFrameAfter(start) {
  return new Promise((resolve) => requestAnimationFrame(() => resolve(performance.now() - start)));
}
async function scrollFrames([selector, step]) {
  const el = document.querySelector(selector);
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  el.scrollTop = 0;
  await frame();
  await frame();
  const deltas = [];
  let last = performance.now();
  for (let guard = 0; guard < 5000 && el.scrollTop + el.clientHeight < el.scrollHeight - 1; guard++) {
    el.scrollTop += step;
    await frame();
    const now = performance.now();
    deltas.push(now - last);
    last = now;
  }
  return { frames: deltas.length, mean: deltas.reduce((a, b) => a + b, 0) / Math.max(1, deltas.length), worst: Math.max(0, ...deltas) };
}
// From handing a snapshot over to the first frame after the page changed.
function snapshotTime([side, frame]) {
  const run = side === "ours" ? (x) => window.__push("ws_connections", x) : (x) => window.refSnapshot(x);
  return new Promise((resolve) => {
    const start = performance.now();
    let done = false;
    const finish = (v) => {
      if (done) return;
      done = true;
      observer.disconnect();
      resolve(v);
    };
    const observer = new MutationObserver(() => requestAnimationFrame(() => finish(performance.now() - start)));
    observer.observe(document.body, { subtree: true, childList: true, characterData: true });
    run(frame);
    setTimeout(() => finish(NaN), 3000);
  });
}

const { base, server } = await serveDist(dist);
const { context, close } = await launchChromium();
const results = { ours: {}, reference: {} };
try {
  await exposeBackend(context, ANSWERS);
  const heap = async (page) => {
    const cdp = await context.newCDPSession(page);
    await cdp.send("HeapProfiler.collectGarbage");
    const { usedSize } = await cdp.send("Runtime.getHeapUsage");
    await cdp.detach();
    return usedSize / 1048576;
  };

  // Ours: the proxies page.
  let page = await context.newPage();
  await page.setViewportSize({ width: 1500, height: 900 });
  await page.addInitScript(benchBridge);
  await page.goto(`${base}/proxies`);
  await page.waitForSelector("[data-testid=sticky-header] [data-group=Big]", { timeout: 60000 });
  results.ours.open = await page.evaluate(async () => {
    const start = performance.now();
    document.querySelector("[data-testid=sticky-header] [data-group=Big]").click();
    await new Promise((resolve) => {
      const poll = () => (document.querySelector("[data-testid=proxy-member][data-group=Big]") ? resolve() : setTimeout(poll, 0));
      poll();
    });
    return new Promise((resolve) => requestAnimationFrame(() => resolve(performance.now() - start)));
  });
  results.ours.scroll1 = await page.evaluate(scrollFrames, ["[data-testid=proxy-list]", SCROLL_STEP]);
  zelto.proxy_layout_column = 4;
  // From the top again: no saved position to restore (after the last throttled save).
  await sleep(700);
  await page.evaluate(() => localStorage.removeItem("proxy-scroll-positions"));
  await page.reload();
  await page.waitForSelector("[data-testid=proxy-member][data-group=Big]", { timeout: 60000 });
  results.ours.scroll4 = await page.evaluate(scrollFrames, ["[data-testid=proxy-list]", SCROLL_STEP]);
  results.ours.heapProxies = await heap(page);

  // Ours: the connections table.
  await page.goto(`${base}/connections`);
  await page.waitForSelector("input[data-testid=search-box-input]", { timeout: 60000 });
  await sleep(500);
  await page.evaluate((f) => window.__push("ws_connections", f), snapshots[0]);
  await page.waitForSelector("[data-testid=connection-row]", { timeout: 60000 });
  const ours = [];
  for (const snap of snapshots.slice(1)) {
    await sleep(600); // past the store's 500 ms coalescing
    ours.push(await page.evaluate(snapshotTime, ["ours", snap]));
  }
  results.ours.snapshots = ours;
  results.ours.tableScroll = await page.evaluate(scrollFrames, ["[data-testid=connection-table]", SCROLL_STEP]);
  results.ours.heapConnections = await heap(page);
  await page.close();

  // The reference, the same steps.
  page = await context.newPage();
  await page.setViewportSize({ width: 1500, height: 900 });
  await page.setContent(readFileSync(join(here, "reference.html"), "utf8"));
  results.reference.open = await page.evaluate(([v]) => {
    const start = performance.now();
    window.refOpen(v, "Big", 1);
    return new Promise((resolve) => requestAnimationFrame(() => resolve(performance.now() - start)));
  }, [view]);
  results.reference.scroll1 = await page.evaluate(scrollFrames, ["#list", SCROLL_STEP]);
  await page.evaluate(([v]) => window.refOpen(v, "Big", 4), [view]);
  results.reference.scroll4 = await page.evaluate(scrollFrames, ["#list", SCROLL_STEP]);
  results.reference.heapProxies = await heap(page);
  await page.evaluate((f) => window.refSnapshot(f), snapshots[0]);
  const ref = [];
  for (const snap of snapshots.slice(1)) {
    await sleep(600);
    ref.push(await page.evaluate(snapshotTime, ["reference", snap]));
  }
  results.reference.snapshots = ref;
  results.reference.tableScroll = await page.evaluate(scrollFrames, ["#list", SCROLL_STEP]);
  results.reference.heapConnections = await heap(page);
} finally {
  await close();
  server.close();
  core.child.kill("SIGTERM");
  await core.ended;
  rmSync(home, { recursive: true, force: true });
}

// --- the figures ---
const mean = (xs) => xs.filter(Number.isFinite).reduce((a, b, _, all) => a + b / all.length, 0);
const worst = (xs) => Math.max(...xs.filter(Number.isFinite));
const f = (n) => (Number.isFinite(n) ? n.toFixed(1) : "-").padStart(9);
const row = (label, a, b, target) => console.log(`  ${label.padEnd(40)}${f(a)}${f(b)}${(Number.isFinite(a / b) ? `${(a / b).toFixed(2)}x` : "-").padStart(9)}   ${target}`);
const o = results.ours;
const r = results.reference;
console.log(`  ${"".padEnd(40)}${"ours".padStart(9)}${"ref".padStart(9)}${"ratio".padStart(9)}   target`);
row("open the 5,000 group, to first frame (ms)", o.open, r.open, "within 3x");
row("scroll 1 column: mean frame (ms)", o.scroll1.mean, r.scroll1.mean, "within 2x");
row("scroll 1 column: worst frame (ms)", o.scroll1.worst, r.scroll1.worst, "none above 50");
row("scroll 4 columns: mean frame (ms)", o.scroll4.mean, r.scroll4.mean, "within 2x");
row("scroll 4 columns: worst frame (ms)", o.scroll4.worst, r.scroll4.worst, "none above 50");
row("connections snapshot: mean (ms)", mean(o.snapshots), mean(r.snapshots), "within 3x");
row("connections snapshot: worst (ms)", worst(o.snapshots), worst(r.snapshots), "none above 50");
row("connections table scroll: mean frame (ms)", o.tableScroll.mean, r.tableScroll.mean, "within 2x");
row("connections table scroll: worst frame (ms)", o.tableScroll.worst, r.tableScroll.worst, "none above 50");
row("heap after the proxies page (MB)", o.heapProxies, r.heapProxies, "");
row("heap after the connections page (MB)", o.heapConnections, r.heapConnections, "");
console.log(`  frames scrolled: ours ${o.scroll1.frames}/${o.scroll4.frames}/${o.tableScroll.frames}, reference ${r.scroll1.frames}/${r.scroll4.frames}/${r.tableScroll.frames}; ${SNAPSHOTS} snapshots of ${snapshots[0].connections.length} connections`);

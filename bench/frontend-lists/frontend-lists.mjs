// The proxies page with a 5,000-member group among 200 groups of 40, and the connections table with
// 5,000 connections of which 10 % are replaced each second, measured in Debian's headless Chromium
// against the real back end: the program in its headless shell in a private home, with its own
// Sidecar (the stand-in core with those connections) on a generated profile it imported from a
// loopback server. Beside it, a plain-DOM page with a minimal virtual list (fixed rows, the same
// texts), fed the proxy view the page read and the connection snapshots the page's stream
// delivered, doing the same steps. Prints both and the ratios; asserts nothing.
// Usage: node frontend-lists.mjs PROGRAM
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launchChromium } from "../../frontend/tests/browser/chromium.mjs";
import { importThroughPage, privateProgramHome, serveSubscription, startHeadlessProgram, watchedPage } from "../../frontend/tests/browser/program-process.mjs";
import { sleep, until } from "../../frontend/tests/browser/standin-core.mjs";

const [program] = process.argv.slice(2);
if (!program) {
  console.error("usage: frontend-lists.mjs PROGRAM");
  process.exit(2);
}
const here = dirname(fileURLToPath(import.meta.url));
const PROXIES = 5000;
const GROUPS = 200;
const GROUP_SIZE = 40;
const SNAPSHOTS = 10;
const SCROLL_STEP = 1000;

// --- the generated profile, served to the program's import ---
const names = Array.from({ length: PROXIES }, (_, i) => `P${String(i).padStart(4, "0")}`);
const groups = Array.from({ length: GROUPS }, (_, g) => `  - {name: G${String(g).padStart(3, "0")}, type: select, proxies: [${
  Array.from({ length: GROUP_SIZE }, (_, k) => names[(g * 97 + k * 31) % PROXIES]).join(", ")}]}`);
const profile = `proxies:
${names.map((n, i) => `  - {name: ${n}, type: ${i % 3 ? "ss" : "vmess"}, server: 127.0.0.1, port: 8388, cipher: ${i % 3 ? "aes-128-gcm" : "auto"}, password: x, uuid: 00000000-0000-0000-0000-000000000000}`).join("\n")}
proxy-groups:
  - {name: Big, type: select, proxies: [${names.join(", ")}]}
${groups.join("\n")}
rules: ["MATCH,Big"]
`;
const { server, url: profileUrl } = await serveSubscription(profile, { filename: "bench.yaml" });

const { env, children } = privateProgramHome("tolvane-bench-lists-", "language: en\ntraffic_graph: false\nenable_memory_usage: false\nproxy_layout_column: 1\n");
Object.assign(env, { TOLVANE_CORE_CONNECTIONS: String(PROXIES), TOLVANE_CORE_CONNECTION_CHURN: "10" });

// Installed before the page's scripts: notes which channel carries the connections stream, and
// while `__benchRecord` is set, keeps each of its frames and times it from its delivery to the
// first frame after the page changed.
function benchHooks() {
  const connectionChannels = new Set();
  window.__benchFrames = [];
  window.__benchTimes = [];
  window.__benchRecord = 0;
  let bridge;
  Object.defineProperty(window, "__TOLVANE_BRIDGE__", {
    configurable: true,
    get: () => bridge,
    set: (b) => {
      const invoke = b.invoke.bind(b);
      b.invoke = (command, args) => {
        if (command === "plugin:mihomo|ws_connections") {
          const ch = args?.onMessage;
          const text = typeof ch?.toJSON === "function" ? ch.toJSON() : String(ch);
          connectionChannels.add(Number(text.split(":")[1]));
        }
        return invoke(command, args);
      };
      bridge = b;
    },
  });
  let ipc;
  Object.defineProperty(window, "__TOLVANE_IPC__", {
    configurable: true,
    get: () => ipc,
    set: (v) => {
      const deliver = v.deliverChannelMessage;
      v.deliverChannelMessage = (id, raw) => {
        if (!connectionChannels.has(id) || window.__benchRecord <= 0) return deliver(id, raw);
        window.__benchRecord--;
        window.__benchFrames.push(raw?.message ?? raw);
        const start = performance.now();
        let done = false;
        const observer = new MutationObserver(() => requestAnimationFrame(() => finish(performance.now() - start)));
        const finish = (t) => {
          if (done) return;
          done = true;
          observer.disconnect();
          window.__benchTimes.push(t);
        };
        observer.observe(document.body, { subtree: true, childList: true, characterData: true });
        setTimeout(() => finish(NaN), 3000);
        return deliver(id, raw);
      };
      ipc = v;
    },
  });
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
// From handing a snapshot to the reference to the first frame after its page changed.
function snapshotTime(frame) {
  const run = (x) => window.refSnapshot(x);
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

const { context, close } = await launchChromium();
const results = { ours: {}, reference: {} };
let view;
let snapshots = [];
let started;
try {
  const heap = async (page) => {
    const cdp = await context.newCDPSession(page);
    await cdp.send("HeapProfiler.collectGarbage");
    const { usedSize } = await cdp.send("Runtime.getHeapUsage");
    await cdp.detach();
    return usedSize / 1048576;
  };
  started = await startHeadlessProgram(program, env, children);
  await context.addInitScript(benchHooks);
  let { page } = await watchedPage(context);
  await page.setViewportSize({ width: 1500, height: 900 });
  const target = new URL(started.url);
  const go = (path) => {
    target.pathname = path;
    return page.goto(target.toString());
  };
  const invoke = (command, args = {}) => page.evaluate(([c, a]) => window.__TOLVANE_BRIDGE__.invoke(c, a), [command, args]);

  // The generated profile through the program's import, current and in its core.
  await importThroughPage(page, started.url, profileUrl());
  await until("the generated profile in the program's view", async () => {
    const v = await invoke("get_proxy_view").catch(() => null);
    return v?.groups?.some((g) => g.name === "Big" && g.members.length === PROXIES);
  }, 180000);
  view = await invoke("get_proxy_view");

  // Ours: the proxies page.
  await go("/proxies");
  await page.waitForSelector("[data-testid=sticky-header] [data-group=Big]", { timeout: 60000 });
  await sleep(500);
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
  await invoke("patch_zelto_config", { payload: { proxy_layout_column: 4 } });
  // From the top again: no saved position to restore (after the last throttled save).
  await sleep(700);
  await page.evaluate(() => localStorage.removeItem("proxy-scroll-positions"));
  await page.reload();
  await page.waitForSelector("[data-testid=proxy-member][data-group=Big]", { timeout: 60000 });
  await sleep(500);
  results.ours.scroll4 = await page.evaluate(scrollFrames, ["[data-testid=proxy-list]", SCROLL_STEP]);
  results.ours.heapProxies = await heap(page);

  // Ours: the connections table on the program's stream, one snapshot a second from the core.
  await go("/connections");
  await page.waitForSelector("[data-testid=connection-row]", { timeout: 60000 });
  await sleep(1500);
  await page.evaluate((n) => (window.__benchRecord = n), SNAPSHOTS + 1);
  await until("the recorded snapshots", () => page.evaluate((n) => window.__benchTimes.length >= n, SNAPSHOTS + 1), 60000);
  // The first recorded frame only seeds the reference; the rest are timed on both sides.
  results.ours.snapshots = (await page.evaluate(() => window.__benchTimes)).slice(1);
  // A frame is the core's object, or its text where the back end relayed it as text.
  snapshots = (await page.evaluate(() => window.__benchFrames)).map((f) => (typeof f?.data === "string" ? JSON.parse(f.data) : typeof f === "string" ? JSON.parse(f) : f));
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
    await sleep(1000);
    ref.push(await page.evaluate(snapshotTime, snap));
  }
  results.reference.snapshots = ref;
  results.reference.tableScroll = await page.evaluate(scrollFrames, ["#list", SCROLL_STEP]);
  results.reference.heapConnections = await heap(page);
} finally {
  await close();
  server.close();
  started?.child.kill("SIGTERM");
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

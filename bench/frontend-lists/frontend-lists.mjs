// The proxies page with a 5,000-member group among 200 groups of 40, and the connections table with
// 5,000 connections of which 10 % are replaced each second, measured in Debian's headless Chromium
// against the real back end: the program in its headless shell in a private home, with its own
// Sidecar (the stand-in core with those connections) on a generated profile it imported from a
// loopback server. Beside it, a plain-DOM page with a minimal virtual list (fixed rows, the same
// texts), fed the proxy view the page read and, over a loopback WebSocket as ours gets them, the
// connection snapshots the page's stream delivered, doing the same steps. The browser is driven
// over a bare DevTools connection that watches neither page's network (bare-chromium.mjs). The two
// sides take turns, round after round (which side goes first alternates), so that both see the
// same load; each figure is the median of the rounds, with their spread, and each ratio the median
// of the rounds' ratios. Our page's heap is also taken on the proxies page before the profile is
// imported, and once after the rounds with every group closed (ours alone). Asserts nothing.
//
// Usage: node frontend-lists.mjs PROGRAM [--rounds N] [--profile [--frontend DIR]] [--heap-snapshots DIR]
//   --profile  one round, each step of both sides under a Chromium trace and a sampling profile of
//              page scripts; prints where the renderer's main thread spent its time, and what each
//              side's heap holds after the proxies and the connections pages (a heap snapshot by
//              constructor). The page's scripts are then an unminified build of the front end
//              (built into a temporary folder first), so that functions have their names.
//   --frontend DIR  with --profile: the front end built from DIR (the "frontend" folder of another
//              checkout, with its node_modules) in place of this tree's, so that an older page can be
//              profiled against the same program.
//   --heap-snapshots DIR  writes each side's heap snapshot after each page of each round into DIR
//              ("ours-proxies-1.heapsnapshot", …), to be opened in DevTools' memory panel or read
//              by a script; with or without --profile (without it, of the program's own build).
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { createServer } from "node:http";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { privateProgramHome, serveSubscription, startHeadlessProgram } from "../../frontend/tests/browser/program-process.mjs";
import { sleep, until } from "../../frontend/tests/browser/standin-core.mjs";
import { launchBareChromium } from "./bare-chromium.mjs";
import { heapSnapshot, heapSummary, mainThreadSlices, printHeap, printProgramProfile, printSlices, startProfile, startProgramProfile, stopProfile } from "./trace.mjs";

const [program, ...options] = process.argv.slice(2);
const profiling = options.includes("--profile");
const roundsAt = options.indexOf("--rounds");
const frontendAt = options.indexOf("--frontend");
const snapshotsAt = options.indexOf("--heap-snapshots");
const snapshotDir = snapshotsAt >= 0 ? options[snapshotsAt + 1] : null;
const asked = roundsAt >= 0 ? Number(options[roundsAt + 1]) : 5;
const frontendDir = frontendAt >= 0 ? options[frontendAt + 1] : join(dirname(fileURLToPath(import.meta.url)), "../../frontend");
if (!program || program.startsWith("--") || !(Number.isInteger(asked) && asked > 0) || (frontendAt >= 0 && (!profiling || !frontendDir)) ||
    (snapshotsAt >= 0 && (!snapshotDir || snapshotDir.startsWith("--")))) {
  console.error("usage: frontend-lists.mjs PROGRAM [--rounds N] [--profile [--frontend DIR]] [--heap-snapshots DIR]");
  process.exit(2);
}
const rounds = profiling ? 1 : asked;
const here = dirname(fileURLToPath(import.meta.url));
const PROXIES = 5000;
const GROUPS = 200;
const GROUP_SIZE = 40;
const SNAPSHOTS = 5;
const SCROLL_STEP = 1000;
const referencePage = readFileSync(join(here, "reference.html"), "utf8");
const load = () => Number(readFileSync("/proc/loadavg", "utf8").split(" ")[0]);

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
const snapshots = await snapshotServer();

const { env, children } = privateProgramHome("tolvane-bench-lists-", "language: en\ntraffic_graph: false\nenable_memory_usage: false\nproxy_layout_column: 1\n");
Object.assign(env, { TOLVANE_CORE_CONNECTIONS: String(PROXIES), TOLVANE_CORE_CONNECTION_CHURN: "10" });

// Installed before the page's scripts: notes which channel carries the connections stream, and
// while `__benchRecord` is set, keeps each of its frames and times it from its delivery to the
// first frame after the page changed. Every load starts the list at its top (no saved position).
function benchHooks() {
  try {
    localStorage.removeItem("proxy-scroll-positions");
  } catch {}
  const connectionChannels = new Set();
  window.__benchFrames = [];
  window.__benchTimes = [];
  window.__benchWork = [];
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
        let work = NaN;
        const observer = new MutationObserver(() => {
          if (Number.isNaN(work)) work = performance.now() - start;
          requestAnimationFrame(() => finish(performance.now() - start));
        });
        const finish = (t) => {
          if (done) return;
          done = true;
          observer.disconnect();
          window.__benchTimes.push(t);
          window.__benchWork.push(work);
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
// An open of the 5,000 group, the same on both sides: from the click on its header (ours) or the
// call that builds its rows (the reference) to the first frame with its rows in the page, when the
// frame's animation callbacks run, and to the end of that frame's work on the main thread (a
// message posted from the callback comes after the frame's style, layout and paint). The rows'
// arrival is seen by a MutationObserver: our page draws them in a microtask after the click, and a
// timer polling for them would run only after the frame that drew them.
async function timedOpen([how, target, member, view]) {
  const start = performance.now();
  let arrived;
  const there = new Promise((resolve) => (arrived = resolve));
  const observer = new MutationObserver(() => document.querySelector(member) && arrived());
  observer.observe(document.body, { subtree: true, childList: true });
  if (how === "click") document.querySelector(target).click();
  else window.refOpen(view, target, 1);
  if (document.querySelector(member)) arrived();
  await there;
  observer.disconnect();
  const open = await new Promise((resolve) => requestAnimationFrame(() => resolve(performance.now() - start)));
  const openDrawn = await new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => resolve(performance.now() - start);
    channel.port2.postMessage(0);
  });
  return { open, openDrawn };
}

// The reference's snapshots come as ours do, as the text of a WebSocket message, parsed in the
// message handler; each is timed from its parse to the first frame after the page changed. (The
// message's receipt lands in the frames of both sides alike.)
async function listenForSnapshots(url) {
  window.__refTimes = [];
  window.__refWork = [];
  const ws = new WebSocket(url);
  window.__refSocket = ws;
  ws.onmessage = (e) => {
    const frame = JSON.parse(e.data);
    const start = performance.now();
    let done = false;
    let work = NaN;
    const finish = (v) => {
      if (done) return;
      done = true;
      observer.disconnect();
      window.__refTimes.push(v);
      window.__refWork.push(work);
    };
    const observer = new MutationObserver(() => {
      if (Number.isNaN(work)) work = performance.now() - start;
      requestAnimationFrame(() => finish(performance.now() - start));
    });
    observer.observe(document.body, { subtree: true, childList: true, characterData: true });
    window.refSnapshot(frame);
    setTimeout(() => finish(NaN), 3000);
  };
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = () => reject(new Error("the snapshot socket failed"));
  });
}

// A loopback WebSocket server that sends the reference its snapshots as text messages.
async function snapshotServer() {
  const sockets = new Set();
  const http = createServer((_, res) => res.writeHead(404).end());
  http.on("upgrade", (req, socket) => {
    const accept = createHash("sha1").update(`${req.headers["sec-websocket-key"]}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest("base64");
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    sockets.add(socket);
    socket.on("error", () => socket.destroy());
    socket.on("close", () => sockets.delete(socket));
    // The page sends nothing but its close: the socket ends then.
    socket.on("data", () => {});
  });
  await new Promise((resolve) => http.listen(0, "127.0.0.1", resolve));
  const send = (text) => {
    // One final text frame, unmasked (server to client), with the length in 7, 16 or 64 bits.
    const body = Buffer.from(text);
    let head;
    if (body.length < 126) head = Buffer.from([0x81, body.length]);
    else if (body.length < 65536) {
      head = Buffer.from([0x81, 126, 0, 0]);
      head.writeUInt16BE(body.length, 2);
    } else {
      head = Buffer.alloc(10);
      head[0] = 0x81;
      head[1] = 127;
      head.writeBigUInt64BE(BigInt(body.length), 2);
    }
    for (const s of sockets) s.write(Buffer.concat([head, body]));
  };
  const close = () => {
    for (const s of sockets) s.destroy();
    http.close();
  };
  return { url: `ws://127.0.0.1:${http.address().port}/`, send, close };
}

// Imports `url` through the profiles page, as the user does: the address typed into the import
// field and the Import button clicked (React hears the field through its input event).
async function importThroughPage(tab, startedUrl, url, shown) {
  const target = new URL(startedUrl);
  target.pathname = "/profile";
  await tab.goto(target.toString());
  await shown("[data-testid=import-url]");
  await tab.evaluate((u) => {
    const input = document.querySelector("[data-testid=import-url]");
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, u);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  }, url);
  await until("the Import button clicked", () => tab.evaluate(() => {
    const button = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Import" && !b.disabled);
    button?.click();
    return !!button;
  }), 30000);
}

// The page scripts of an unminified build, for the profile: the program's pages load them instead.
async function unminifiedScripts(tab, origin) {
  const out = mkdtempSync(join(tmpdir(), "tolvane-bench-dist-"));
  const frontend = frontendDir;
  execFileSync(process.execPath, ["node_modules/vite/bin/vite.js", "build", "--minify", "false", "--logLevel", "warn"],
    { cwd: frontend, env: { ...process.env, TOLVANE_FRONTEND_OUT: out, TOLVANE_FRONTEND_CACHE: join(out, ".cache") }, stdio: "inherit" });
  // The program's own entry script and style sheet stand for the unminified build's (the document
  // itself is the program's: a document fulfilled here would lose its loopback origin).
  const html = readFileSync(join(out, "index.html"), "utf8");
  const entries = { js: /\/assets\/index-[\w-]+\.js/.exec(html)[0], css: /\/assets\/index-[\w-]+\.css/.exec(html)[0] };
  // A worker's script fulfilled here could not open the program's socket (the cookie does not go
  // with it): the worker scripts are the program's own, fetched from it.
  const programAssets = join(dirname(dirname(program)), "frontend", "dist", "assets");
  const programWorkers = new Map(readdirSync(programAssets).filter((f) => /\.worker-[\w-]+\.js$/.test(f)).map((f) => [f.replace(/-[\w-]+\.js$/, ""), f]));
  await tab.route(`${origin}/assets/`, (url) => {
    let path = new URL(url).pathname;
    const worker = /^\/assets\/([\w.-]+\.worker)-[\w-]+\.js$/.exec(path);
    if (worker && programWorkers.has(worker[1])) return { url: `${origin}/assets/${programWorkers.get(worker[1])}` };
    const kind = path.endsWith(".js") ? "js" : path.endsWith(".css") ? "css" : "";
    // The entry under its own name, so that chunks importing it share one instance of it.
    if (kind === "js" && /^\/assets\/index-[\w-]+\.js$/.test(path) && path !== entries.js)
      return { body: `import ${JSON.stringify(entries.js)};`, contentType: "text/javascript" };
    if (kind === "css" && /^\/assets\/index-[\w-]+\.css$/.test(path)) path = entries.css;
    try {
      return { body: readFileSync(join(out, path)), contentType: { js: "text/javascript", css: "text/css" }[kind] };
    } catch {
      return null;
    }
  });
  return () => rmSync(out, { recursive: true, force: true });
}

// The browser is driven over a bare DevTools connection (bare-chromium.mjs): a driver's network
// domain would copy every WebSocket message of both pages into the protocol, inside their frames.
const { newTab, close } = await launchBareChromium();
const traces = [];
// Runs `step`, under the profile when profiling, and keeps what the trace found.
async function measured(page, title, step) {
  if (!profiling) return step();
  await startProfile(page);
  const result = await step();
  const { events, profile } = await stopProfile(page);
  traces.push({ title, main: mainThreadSlices(events), profile });
  return result;
}
const heaps = [];
let programProfile = null;
const snapshotsTaken = new Map();
const heap = async (cdp, title, name) => {
  if (profiling || snapshotDir) {
    const text = await heapSnapshot(cdp);
    if (profiling) heaps.push({ title, summary: heapSummary(text) });
    if (snapshotDir) {
      const n = (snapshotsTaken.get(name) ?? 0) + 1;
      snapshotsTaken.set(name, n);
      mkdirSync(snapshotDir, { recursive: true });
      writeFileSync(join(snapshotDir, `${name}-${n}.heapsnapshot`), text);
    }
  }
  await cdp.send("HeapProfiler.collectGarbage");
  const { usedSize } = await cdp.send("Runtime.getHeapUsage");
  return usedSize / 1048576;
};

const results = { ours: [], reference: [] };
const loads = [];
let view;
let heapEmpty;
let heapClosed;
let frames = [];
let started;
let dropScripts = () => {};
try {
  started = await startHeadlessProgram(program, env, children);
  const ours = await newTab();
  await ours.addInitScript(benchHooks);
  if (profiling) dropScripts = await unminifiedScripts(ours, new URL(started.url).origin);
  await ours.setViewportSize({ width: 1500, height: 900 });
  const target = new URL(started.url);
  const go = (path) => {
    target.pathname = path;
    return ours.goto(target.toString());
  };
  const invoke = (command, args = {}) => ours.evaluate(([c, a]) => window.__TOLVANE_BRIDGE__.invoke(c, a), [command, args]);
  // Waits for an element to be there (or gone) by asking the page itself, which loads nothing into
  // it (a driver's selector calls would load its injected scripts, counted in our page's heap).
  const shown = (selector, present = true) => until(`${selector} ${present ? "shown" : "gone"}`,
    () => ours.evaluate(([s, p]) => !!document.querySelector(s) === p, [selector, present]).catch(() => false), 60000);

  // The window's own floor: the proxies page before any profile is there, so the heap holds the
  // front end and the page's code, and nothing of a view.
  await go("/proxies");
  await shown("[data-testid=proxies-empty], [data-testid=proxy-list]");
  await sleep(1000);
  heapEmpty = await heap(ours, "ours: the proxies page, no profile yet", "ours-empty");

  // The generated profile through the program's import, current and in its core.
  await importThroughPage(ours, started.url, profileUrl(), shown);
  await until("the generated profile in the program's view", async () => {
    const v = await invoke("get_proxy_view").catch(() => null);
    return v?.groups?.some((g) => g.name === "Big" && g.members.length === PROXIES);
  }, 180000);
  view = await invoke("get_proxy_view");

  const reference = await newTab();
  await reference.setViewportSize({ width: 1500, height: 900 });

  // Ours: the proxies page, then the connections table on the program's stream, one snapshot a
  // second from the core. The page leaves the program at the end, so that nothing of it runs
  // while the reference takes its turn.
  const runOurs = async () => {
    await ours.bringToFront();
    const r = {};
    await go("/proxies");
    await invoke("patch_zelto_config", { payload: { proxy_layout_column: 1 } });
    await ours.reload();
    const bigHeader = "[data-testid=sticky-header] [data-group=Big]";
    const bigMember = "[data-testid=proxy-member][data-group=Big]";
    await shown(bigHeader);
    await sleep(500);
    // Closed first (an earlier round left it open), with the same plain click as the open below.
    if (await ours.evaluate((m) => !!document.querySelector(m), bigMember)) {
      await ours.evaluate((h) => document.querySelector(h).click(), bigHeader);
      await shown(bigMember, false);
      await sleep(500);
    }
    await shown(bigHeader);
    Object.assign(r, await measured(ours, "ours: open the 5,000 group", () => ours.evaluate(timedOpen, ["click", bigHeader, bigMember])));
    r.scroll1 = await measured(ours, "ours: scroll 1 column", () => ours.evaluate(scrollFrames, ["[data-testid=proxy-list]", SCROLL_STEP]));
    await invoke("patch_zelto_config", { payload: { proxy_layout_column: 4 } });
    await ours.reload();
    await shown(bigMember);
    await sleep(500);
    r.scroll4 = await measured(ours, "ours: scroll 4 columns", () => ours.evaluate(scrollFrames, ["[data-testid=proxy-list]", SCROLL_STEP]));
    r.heapProxies = await heap(ours, "ours: after the proxies page", "ours-proxies");

    await go("/connections");
    await shown("[data-testid=connection-row]");
    await sleep(1500);
    r.snapshots = await measured(ours, `ours: ${SNAPSHOTS + 1} connection snapshots`, async () => {
      const relay = profiling ? startProgramProfile(started.child.pid, join(tmpdir(), `tolvane-bench-perf-${process.pid}.data`)) : null;
      await ours.evaluate((n) => (window.__benchRecord = n), SNAPSHOTS + 1);
      await until("the recorded snapshots", () => ours.evaluate((n) => window.__benchTimes.length >= n, SNAPSHOTS + 1), 60000);
      if (relay) programProfile = await relay.stop();
      // The first recorded frame only seeds the reference; the rest are timed on both sides.
      return (await ours.evaluate(() => window.__benchTimes)).slice(1);
    });
    r.snapshotWork = (await ours.evaluate(() => window.__benchWork)).slice(1);
    // A frame is the core's object, or its text where the back end relayed it as text.
    frames = (await ours.evaluate(() => window.__benchFrames)).map((f) => (typeof f?.data === "string" ? JSON.parse(f.data) : typeof f === "string" ? JSON.parse(f) : f));
    // The recorded frames are the benchmark's, not the page's: they must not count in its heap.
    await ours.evaluate(() => (window.__benchFrames = []));
    r.tableScroll = await measured(ours, "ours: scroll the connections table", () => ours.evaluate(scrollFrames, ["[data-testid=connection-table]", SCROLL_STEP]));
    r.heapConnections = await heap(ours, "ours: after the connections page", "ours-connections");
    await ours.goto("about:blank");
    return r;
  };

  // The reference, the same steps, fed the view and the latest snapshots ours received.
  const runReference = async () => {
    await reference.bringToFront();
    // Afresh each round, as our page is loaded afresh: nothing of the last round's lists is held.
    await reference.setContent(referencePage);
    const r = {};
    Object.assign(r, await measured(reference, "reference: open the 5,000 group", () => reference.evaluate(timedOpen, ["refOpen", "Big", ".card", view])));
    r.scroll1 = await measured(reference, "reference: scroll 1 column", () => reference.evaluate(scrollFrames, ["#list", SCROLL_STEP]));
    await reference.evaluate(([v]) => window.refOpen(v, "Big", 4), [view]);
    r.scroll4 = await measured(reference, "reference: scroll 4 columns", () => reference.evaluate(scrollFrames, ["#list", SCROLL_STEP]));
    r.heapProxies = await heap(reference, "reference: after the proxies list", "reference-proxies");
    await reference.evaluate((f) => window.refSnapshot(f), frames[0]);
    await reference.evaluate(listenForSnapshots, snapshots.url);
    r.snapshots = await measured(reference, `reference: ${SNAPSHOTS} connection snapshots`, async () => {
      for (const [i, snap] of frames.slice(1).entries()) {
        await sleep(1000);
        snapshots.send(JSON.stringify(snap));
        await until("the reference's snapshot", () => reference.evaluate((n) => window.__refTimes.length > n, i), 60000);
      }
      return reference.evaluate(() => window.__refTimes);
    });
    r.snapshotWork = await reference.evaluate(() => window.__refWork);
    // Our table scrolls while the core's snapshots keep coming, one a second: so does the
    // reference's, fed the recorded snapshots in turn on its socket.
    let next = 0;
    const feed = setInterval(() => snapshots.send(JSON.stringify(frames[1 + (next++ % (frames.length - 1))])), 1000);
    try {
      r.tableScroll = await measured(reference, "reference: scroll the connections table", () => reference.evaluate(scrollFrames, ["#list", SCROLL_STEP]));
    } finally {
      clearInterval(feed);
    }
    await reference.evaluate(() => window.__refSocket.close());
    r.heapConnections = await heap(reference, "reference: after the connections list", "reference-connections");
    return r;
  };

  for (let round = 0; round < rounds; round++) {
    const before = load();
    // Ours first in even rounds; the reference needs snapshots, so the first round is ours first.
    if (round % 2 === 0) {
      results.ours.push(await runOurs());
      results.reference.push(await runReference());
    } else {
      results.reference.push(await runReference());
      results.ours.push(await runOurs());
    }
    loads.push([before, load()]);
    console.error(`frontend-lists: round ${round + 1} of ${rounds} done (load ${before.toFixed(1)} to ${load().toFixed(1)})`);
  }
  // The same page holding the view with every group closed, once after the rounds, so that it is
  // not among the steps they time.
  await ours.bringToFront();
  await go("/proxies");
  await shown("[data-testid=sticky-header] [data-group=Big], [data-testid=proxy-group-header][data-group=Big]");
  if (await ours.evaluate(() => !!document.querySelector("[data-testid=proxy-member][data-group=Big]"))) {
    await ours.evaluate(() => document.querySelector("[data-testid=sticky-header] [data-group=Big]").click());
    await shown("[data-testid=proxy-member][data-group=Big]", false);
  }
  await sleep(1000);
  heapClosed = await heap(ours, "ours: the proxies page, every group closed", "ours-closed");
  await ours.goto("about:blank");
} finally {
  await close();
  server.close();
  snapshots.close();
  started?.child.kill("SIGTERM");
  dropScripts();
}

// --- the figures ---
if (profiling) {
  for (const t of traces) printSlices(t.title, t.main, t.profile);
  for (const h of heaps) printHeap(h.title, h.summary);
  if (programProfile) printProgramProfile("the program relaying the connections stream", programProfile);
  console.log("");
}
const meanOf = (xs) => {
  const fin = xs.filter(Number.isFinite);
  return fin.length ? fin.reduce((a, b) => a + b, 0) / fin.length : NaN;
};
const worstOf = (xs) => Math.max(...xs.filter(Number.isFinite));
const median = (xs) => {
  const s = xs.filter(Number.isFinite).sort((a, b) => a - b);
  if (s.length === 0) return NaN;
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const n = (v, d = 1) => (Number.isFinite(v) ? v.toFixed(d) : "-");
const spread = (xs, d = 1) => (xs.length > 1 ? `${n(Math.min(...xs), d)}-${n(Math.max(...xs), d)}` : "");
// Each row: a figure per round of each side; the target is on the ratio of each round's figures, or
// on ours alone ("none above 50 ms", held by the worst of all rounds).
const ROWS = [
  ["open the 5,000 group, to first frame (ms)", (r) => r.open, { ratio: 3 }],
  ["open the 5,000 group, to the frame drawn (ms)", (r) => r.openDrawn, {}],
  ["scroll 1 column: mean frame (ms)", (r) => r.scroll1.mean, { ratio: 2 }],
  ["scroll 1 column: worst frame (ms)", (r) => r.scroll1.worst, { below: 50 }],
  ["scroll 4 columns: mean frame (ms)", (r) => r.scroll4.mean, { ratio: 2 }],
  ["scroll 4 columns: worst frame (ms)", (r) => r.scroll4.worst, { below: 50 }],
  ["connections snapshot: mean (ms)", (r) => meanOf(r.snapshots), { ratio: 3 }],
  ["connections snapshot: worst (ms)", (r) => worstOf(r.snapshots), { below: 50 }],
  ["connections snapshot: to the change, mean (ms)", (r) => meanOf(r.snapshotWork), {}],
  ["connections table scroll: mean frame (ms)", (r) => r.tableScroll.mean, { ratio: 2 }],
  ["connections table scroll: worst frame (ms)", (r) => r.tableScroll.worst, { below: 50 }],
  ["heap after the proxies page (MB)", (r) => r.heapProxies, { ratio: 3 }],
  ["heap after the connections page (MB)", (r) => r.heapConnections, {}],
  // Ours alone, once a run: the reference has no such page.
  ["heap, proxies page with no profile (MB)", (r) => r.heapEmpty, {}],
  ["heap, proxies page, groups closed (MB)", (r) => r.heapClosed, {}],
];
if (results.ours.length > 0) Object.assign(results.ours[0], { heapEmpty, heapClosed });
const allLoads = loads.flat();
console.log(`  ${rounds} round${rounds > 1 ? "s" : ""}, the two sides in turns; medians [spread over the rounds]; load average ${n(Math.min(...allLoads))} to ${n(Math.max(...allLoads))} (${loads.map(([a, b]) => `${n(a)}/${n(b)}`).join(", ")})`);
console.log(`  ${"".padEnd(43)}${"ours".padStart(20)}${"reference".padStart(20)}${"ratio".padStart(20)}   target`);
for (const [label, pick, target] of ROWS) {
  const a = results.ours.map(pick);
  const b = results.reference.map(pick);
  const ratios = a.map((x, i) => x / b[i]).filter(Number.isFinite);
  const cell = (all, d, unit = "") => {
    const xs = all.filter(Number.isFinite);
    return xs.length === 0 ? "-".padStart(20) : `${n(median(xs), d)}${unit} ${xs.length > 1 ? `[${spread(xs, d)}]` : ""}`.trim().padStart(20);
  };
  let verdict = "";
  if (target.ratio) verdict = `within ${target.ratio}x: ${median(ratios) <= target.ratio ? "met" : "MISSED"}`;
  else if (target.below) verdict = `none above ${target.below}: ${worstOf(a) <= target.below ? "met" : `MISSED (worst ${n(worstOf(a))})`}`;
  console.log(`  ${label.padEnd(43)}${cell(a, 1)}${cell(b, 1)}${cell(ratios, 2, "x")}   ${verdict}`);
}
const o = results.ours[0];
const r = results.reference[0];
console.log(`  frames scrolled: ours ${o.scroll1.frames}/${o.scroll4.frames}/${o.tableScroll.frames}, reference ${r.scroll1.frames}/${r.scroll4.frames}/${r.tableScroll.frames}; ${SNAPSHOTS} snapshots of ${frames[0]?.connections?.length ?? 0} connections a round`);

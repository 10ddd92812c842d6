// Debian's headless Chromium driven over a bare DevTools connection on its pipe, for the benchmark's
// measured steps. A driver such as Playwright enables DevTools' network domain on every page, and
// then the renderer copies every WebSocket message into the protocol after the page's handler, in
// the same task: about 50 ms of the main thread for a 3.4 MB snapshot, which the user's window,
// with no DevTools attached, never pays. Here nothing is enabled that a call does not ask for: a
// page is evaluated in, navigated, sized and profiled, and its network is not watched.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

// The switches the browser checks' Chromium runs with (chromium.mjs), and those of Playwright's own
// headless launch that shape a page's frames: no throttling of a page in the background, scroll
// bars out of the layout, the same colour profile and input types.
const SWITCHES = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync", "--hide-scrollbars", "--mute-audio",
  "--blink-settings=primaryHoverType=2,availableHoverTypes=2,primaryPointerType=4,availablePointerTypes=4",
  "--disable-field-trial-config", "--disable-background-timer-throttling", "--disable-backgrounding-occluded-windows",
  "--disable-renderer-backgrounding", "--disable-back-forward-cache", "--disable-breakpad", "--disable-extensions",
  "--disable-default-apps", "--disable-dev-shm-usage", "--disable-hang-monitor", "--disable-ipc-flooding-protection",
  "--disable-popup-blocking", "--disable-features=PaintHolding,MediaRouter,OptimizationHints", "--force-color-profile=srgb",
  "--password-store=basic", "--use-mock-keychain", "--no-default-browser-check",
];

class Connection {
  #out;
  #next = 1;
  #pending = new Map();
  #listeners = new Map();

  constructor(out, input) {
    this.#out = out;
    let buffered = "";
    input.setEncoding("utf8");
    input.on("data", (chunk) => {
      buffered += chunk;
      let end;
      while ((end = buffered.indexOf("\0")) >= 0) {
        const message = JSON.parse(buffered.slice(0, end));
        buffered = buffered.slice(end + 1);
        this.#receive(message);
      }
    });
  }

  #receive(m) {
    if (m.id !== undefined) {
      const p = this.#pending.get(m.id);
      this.#pending.delete(m.id);
      if (!p) return;
      if (m.error) p.reject(new Error(`${p.method}: ${m.error.message}`));
      else p.resolve(m.result);
      return;
    }
    for (const h of this.#listeners.get(`${m.sessionId ?? ""}:${m.method}`) ?? []) h(m.params);
  }

  send(method, params = {}, sessionId) {
    const id = this.#next++;
    this.#out.write(`${JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) })}\0`);
    return new Promise((resolve, reject) => this.#pending.set(id, { resolve, reject, method }));
  }

  on(sessionId, event, handler) {
    const key = `${sessionId ?? ""}:${event}`;
    if (!this.#listeners.has(key)) this.#listeners.set(key, new Set());
    this.#listeners.get(key).add(handler);
  }

  off(sessionId, event, handler) {
    this.#listeners.get(`${sessionId ?? ""}:${event}`)?.delete(handler);
  }

  failAll(error) {
    for (const p of this.#pending.values()) p.reject(error);
    this.#pending.clear();
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One tab: its DevTools session (`send`, `on`, `once`, `off`, as the profile's helpers take it) and
// what the benchmark does with a page.
class Tab {
  constructor(connection, sessionId) {
    this.connection = connection;
    this.sessionId = sessionId;
  }

  send(method, params) {
    return this.connection.send(method, params, this.sessionId);
  }
  on(event, handler) {
    this.connection.on(this.sessionId, event, handler);
  }
  off(event, handler) {
    this.connection.off(this.sessionId, event, handler);
  }
  once(event, handler) {
    const once = (p) => {
      this.off(event, once);
      handler(p);
    };
    this.on(event, once);
  }

  /** `fn` run in the page with `arg` (a JSON value); its value, awaited when a promise. */
  async evaluate(fn, arg) {
    const expression = `(${fn.toString()})(${arg === undefined ? "" : JSON.stringify(arg)})`;
    const r = await this.send("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) throw new Error(`in the page: ${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);
    return r.result.value;
  }

  setViewportSize({ width, height }) {
    return this.send("Emulation.setDeviceMetricsOverride", { width, height, deviceScaleFactor: 1, mobile: false, screenWidth: width, screenHeight: height });
  }

  // The page domain runs scripts on new documents only while it is enabled; it watches frames and
  // their loads, not the network.
  async addInitScript(fn) {
    await this.send("Page.enable");
    await this.send("Page.addScriptToEvaluateOnNewDocument", { source: `(${fn.toString()})()` });
  }

  bringToFront() {
    return this.send("Page.bringToFront");
  }

  // A load, seen from the page: the document the call leaves is marked, and a new one that has
  // loaded (its scripts run, as its load event says) is the loaded page; no Page events are
  // enabled to say so.
  async #loaded(start) {
    await this.evaluate(() => (window.__benchLeft = true)).catch(() => {});
    await start();
    for (let i = 0; i < 6000; i++) {
      const ready = await this.evaluate(() => !window.__benchLeft && document.readyState === "complete").catch(() => false);
      if (ready) return;
      await sleep(10);
    }
    throw new Error("the page did not load in 60 s");
  }

  goto(url) {
    return this.#loaded(() => this.send("Page.navigate", { url }));
  }

  reload() {
    return this.#loaded(() => this.send("Page.reload"));
  }

  /** Writes `html` into the tab's document, as a driver's setContent does. */
  setContent(html) {
    return this.evaluate((h) => {
      document.open();
      document.write(h);
      document.close();
    }, html);
  }

  /** Answers the tab's requests whose address starts with `prefix`: `handle(url)` answers
   *  `{ body, contentType }`, `{ url }` to send the request there instead, or null to let it go on. */
  async route(prefix, handle) {
    this.on("Fetch.requestPaused", ({ requestId, request }) => {
      let answer = null;
      try {
        answer = handle(request.url);
      } catch {}
      if (!answer) return void this.send("Fetch.continueRequest", { requestId }).catch(() => {});
      if (answer.url) return void this.send("Fetch.continueRequest", { requestId, url: answer.url }).catch(() => {});
      void this.send("Fetch.fulfillRequest", {
        requestId, responseCode: 200, responseHeaders: [{ name: "content-type", value: answer.contentType }],
        body: Buffer.from(answer.body).toString("base64"),
      }).catch(() => {});
    });
    await this.send("Fetch.enable", { patterns: [{ urlPattern: `${prefix}*`, requestStage: "Request" }] });
  }
}

export async function launchBareChromium() {
  const profile = mkdtempSync(join(tmpdir(), "tolvane-bench-chromium-"));
  const child = spawn("/usr/bin/chromium", [...SWITCHES, `--user-data-dir=${profile}`, "--remote-debugging-pipe", "about:blank"],
    { stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"] });
  let err = "";
  child.stderr.on("data", (d) => (err = (err + d).slice(-4000)));
  const connection = new Connection(child.stdio[3], child.stdio[4]);
  const exited = new Promise((resolve) => child.on("exit", resolve));
  exited.then(() => connection.failAll(new Error(`Chromium ended: ${err.slice(-1000)}`)));
  await connection.send("Browser.getVersion");

  const tabs = [];
  const newTab = async () => {
    const { targetId } = await connection.send("Target.createTarget", { url: "about:blank" });
    const { sessionId } = await connection.send("Target.attachToTarget", { targetId, flatten: true });
    const tab = new Tab(connection, sessionId);
    // As a driver does: every tab counts as focused, whichever is in front.
    await tab.send("Emulation.setFocusEmulationEnabled", { enabled: true });
    tabs.push(tab);
    return tab;
  };
  const close = async () => {
    await connection.send("Browser.close").catch(() => {});
    await Promise.race([exited, sleep(5000)]);
    child.kill("SIGKILL");
    rmSync(profile, { recursive: true, force: true });
  };
  return { newTab, close };
}

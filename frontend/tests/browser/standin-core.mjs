// The stand-in core as a process for the browser checks: started on a configuration in a folder of
// its own, its controller port read from its log, REST calls with the secret.
import { spawn } from "node:child_process";

export function startStandin(program, { home, config, env = {} }) {
  const child = spawn(program, ["-d", home, "-f", config], { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  let err = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (err += d));
  const ended = new Promise((resolve) => child.on("exit", (code) => resolve({ code, out, err })));
  const port = new Promise((resolve, reject) => {
    const poll = setInterval(() => {
      const m = /RESTful API listening at: 127\.0\.0\.1:(\d+)/.exec(out);
      if (m) {
        clearInterval(poll);
        resolve(Number(m[1]));
      }
    }, 20);
    ended.then((e) => {
      clearInterval(poll);
      reject(new Error(`stand-in core ended (${e.code}): ${e.err}`));
    });
  });
  port.catch(() => {}); // a start that is meant to fail is awaited through `ended`
  return { child, port, ended };
}

export function coreClient(port, secret) {
  return async (method, path, body) => {
    const r = await fetch(`http://127.0.0.1:${port}${path}`, {
      method,
      headers: { authorization: `Bearer ${secret}`, "content-type": "application/json" },
      body: body === undefined ? undefined : typeof body === "string" ? body : JSON.stringify(body),
    });
    const text = await r.text();
    const value = text ? JSON.parse(text) : null;
    if (!r.ok) throw { code: "CORE", detail: value?.message ?? `HTTP ${r.status}` };
    return value;
  };
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Makes a marker call from the page once what the page does in reaction to what came before (its
// handlers, their effects and the next two frames' work) has run; `through` is "bridge" (the
// program's bridge) or "backend" (the stand-in bridge's exposed function). Resolves with its answer.
export function markerAfterTwoFrames(page, through, marker) {
  return page.evaluate(
    ([through, marker]) =>
      new Promise((resolve) =>
        requestAnimationFrame(() =>
          requestAnimationFrame(() =>
            setTimeout(() => resolve(through === "bridge" ? window.__TOLVANE_BRIDGE__.invoke(marker, {}) : window.__tolvaneBackend(marker, {})), 0),
          ),
        ),
      ),
    [through, marker],
  );
}

// Every address `page` requests from now on, in the order the page sent them (for requestsSettled).
export function recordRequests(page) {
  const urls = [];
  page.on("request", (r) => urls.push(r.url()));
  return urls;
}

// Waits until `urls` (recordRequests') holds every request the page sends in reaction to what came
// before (its handlers, their effects and the next two frames' work): a marker request sent after
// those is reported behind them. A check that the page fetches nothing looks at `urls` after this.
let markers = 0;
export async function requestsSettled(page, urls) {
  const marker = `/?requests-settled=${++markers}`;
  await page.evaluate(
    (path) =>
      new Promise((resolve) =>
        requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => resolve(fetch(path).then(() => null, () => null)), 0))),
      ),
    marker,
  );
  await until("the marker request", () => urls.some((u) => u.endsWith(marker)));
}

// The one time limit of the browser checks' waits: each waits for its condition, and the limit is
// there for a check that hangs. A loaded machine (checks side by side on two processors) makes a
// wait longer, and must not make it fail.
export const WAIT_LIMIT = 90000;

export async function until(what, probe, timeout = WAIT_LIMIT) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

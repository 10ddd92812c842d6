// Drives the headless shell in Debian's headless Chromium: starts the demo program (a test command
// handler behind the shell), opens the URL it prints, and checks that the front end renders, a
// command answers, an event arrives, a progress channel delivers in order, and that requests
// without the token, from another origin, or a refused plugin call are turned away.
// Usage: node headless-shell.mjs DEMO_PROGRAM
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve as resolvePath } from "node:path";
import { launchChromium } from "./chromium.mjs";
import { until } from "./standin-core.mjs";

const [program] = process.argv.slice(2);
if (!program) {
  console.error("usage: headless-shell.mjs DEMO_PROGRAM");
  process.exit(2);
}

// The demo with its address; `env` is added to this script's environment.
function startDemo(env = {}) {
  const demo = spawn(program, [], { stdio: ["pipe", "pipe", "inherit"], env: { ...process.env, ...env } });
  const printed = new Promise((resolve, reject) => {
    let out = "";
    demo.stdout.on("data", (d) => {
      out += d;
      const line = out.split("\n").find((l) => l.startsWith("http://"));
      if (line) resolve(line.trim());
    });
    demo.on("exit", (code) => reject(new Error(`demo program ended early (${code})`)));
    setTimeout(() => reject(new Error("no URL printed")), 30000);
  });
  return { demo, printed };
}

// A run without the test switch serves no test routes.
{
  const { demo, printed } = startDemo();
  const plain = new URL(await printed);
  const r = await fetch(`${plain.origin}/test/window/hide?token=${plain.searchParams.get("token")}`, { method: "POST" });
  demo.kill();
  if (r.status !== 405) {
    console.error(`FAIL: a run without the test switch has no test routes (got ${r.status})`);
    process.exit(1);
  }
}

const { demo: child, printed } = startDemo({ TOLVANE_HEADLESS_TEST_SWITCH: "1" });
const url = await printed;
const base = new URL(url);
// Key order is the sender's business; frames are compared by content.
const sorted = (o) => Object.fromEntries(Object.entries(o).sort(([a], [b]) => a.localeCompare(b)));
const origin = base.origin;

let failures = 0;
let passed = 0;
const check = (ok, what) => {
  if (ok) passed++;
  else {
    failures++;
    console.error(`FAIL: ${what}`);
  }
};

// Plain HTTP requests that must be refused.
const noToken = await fetch(`${origin}/`);
check(noToken.status === 403, `a request without the token is refused (got ${noToken.status})`);
const wrongToken = await fetch(`${origin}/?token=${"0".repeat(48)}`);
check(wrongToken.status === 403, `a request with another token is refused (got ${wrongToken.status})`);
const withToken = await fetch(url);
check(withToken.status === 200, `the printed URL answers (got ${withToken.status})`);
const foreignOrigin = await fetch(url, { headers: { origin: "http://127.0.0.1:1" } });
check(foreignOrigin.status === 403, `a request from another origin is refused (got ${foreignOrigin.status})`);

// A file from disk, for the local-file route (the headless form of the asset scheme).
const files = mkdtempSync(join(tmpdir(), "tolvane-local-"));
mkdirSync(join(files, "icon dir"));
const gif = Buffer.from("R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==", "base64");
writeFileSync(join(files, "icon dir", "g.gif"), gif);
writeFileSync(join(files, "page.html"), "<script>parent.hacked = true</script>");
const localNoToken = await fetch(`${origin}/asset/${encodeURIComponent(join(files, "icon dir", "g.gif"))}`);
check(localNoToken.status === 403, `a local file without the token is refused (got ${localNoToken.status})`);

const { context, close: closeChromium } = await launchChromium();
try {
  const page = context.pages()[0] ?? (await context.newPage());
  page.on("pageerror", (e) => console.error("page error:", e.message));
  // Every event frame the server sends this page, to see which events it is sent at all.
  const eventFrames = [];
  page.on("websocket", (ws) =>
    ws.on("framereceived", (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (m.kind === "event") eventFrames.push(m.event);
      } catch {}
    }),
  );
  await page.goto(url);
  // The front end renders: its navigation menu appears.
  await page.waitForSelector("nav, [role=navigation], .layout__left, ul", { timeout: 30000 });
  check(await page.evaluate(() => !!window.__TOLVANE_BRIDGE__), "the headless transport is installed");
  check((await page.locator("#root *").count()) > 10, "the front end rendered");

  const echo = await page.evaluate(() => window.__TOLVANE_BRIDGE__.invoke("echo", { a: 1, b: "two" }));
  check(JSON.stringify(echo) === JSON.stringify({ a: 1, b: "two" }), `a command answers (${JSON.stringify(echo)})`);

  const failed = await page.evaluate(() => window.__TOLVANE_BRIDGE__.invoke("fail", {}).then(() => "resolved", (e) => e));
  check(failed === "it failed", `a failing command rejects with its value (${JSON.stringify(failed)})`);

  const event = await page.evaluate(
    () =>
      new Promise((resolve) => {
        window.__TOLVANE_BRIDGE__.listen("demo://ping", (p) => resolve(p));
        window.__TOLVANE_BRIDGE__.invoke("ping", { payload: { n: 7 } });
      }),
  );
  check(JSON.stringify(event) === JSON.stringify({ n: 7 }), `an event reaches the page (${JSON.stringify(event)})`);

  const progress = await page.evaluate(async () => {
    const ipc = window.__TOLVANE_IPC__;
    const original = ipc.deliverChannelMessage;
    const frames = [];
    ipc.deliverChannelMessage = (id, raw) => {
      if (id === 4242) frames.push(raw);
      original(id, raw);
    };
    const answer = await window.__TOLVANE_BRIDGE__.invoke("count", { onProgress: "__CHANNEL__:4242" });
    ipc.deliverChannelMessage = original;
    return { answer, frames };
  });
  const wanted = [0, 1, 2, 3, 4].map((i) => ({ index: i, message: { step: i } })).concat([{ end: true, index: 5 }]);
  check(progress.answer === "counted", `the channel command answers (${JSON.stringify(progress.answer)})`);
  check(JSON.stringify(progress.frames.map(sorted)) === JSON.stringify(wanted.map(sorted)), `the channel delivers in order (${JSON.stringify(progress.frames)})`);

  // A plugin command that no grant admits is refused before any handler.
  const refused = await page.evaluate(() =>
    window.__TOLVANE_BRIDGE__.invoke("plugin:shell|execute", { program: "sh" }).then(() => "resolved", (e) => String(e)),
  );
  check(refused !== "resolved", `an ungranted plugin call is refused (${refused})`);
  // A granted window command answers from the shell's window model.
  const maximized = await page.evaluate(() => window.__TOLVANE_BRIDGE__.invoke("plugin:window|is_maximized", { label: "main" }));
  check(maximized === false, `plugin:window|is_maximized answers (${JSON.stringify(maximized)})`);

  // The shell's own plugin commands, over the same socket.
  const call = (command, args = {}) =>
    page.evaluate(
      ([c, a]) => window.__TOLVANE_BRIDGE__.invoke(c, a).then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e) })),
      [command, args],
    );
  const answers = async (command, args, wanted, what) => {
    const r = await call(command, args);
    check(r.ok && JSON.stringify(r.v) === JSON.stringify(wanted), `${what} (${JSON.stringify(r)})`);
  };
  // The demo's context has a name and version of its own: the shell answers the context's.
  await answers("plugin:app|name", {}, "TolvaneVPN Demo", "the app name from the context");
  await answers("plugin:app|version", {}, "2.0.2-demo.1", "the app version from the context");
  await answers("plugin:clipboard-manager|write_text", { text: "http://127.0.0.1:7890/sub" }, null, "clipboard write");
  await answers("plugin:clipboard-manager|read_text", {}, "http://127.0.0.1:7890/sub", "clipboard read");
  await answers("plugin:opener|open_url", { url: "https://127.0.0.1/docs" }, null, "opener opens an https address");
  const mailto = await call("plugin:opener|open_url", { url: "mailto:someone@127.0.0.1" });
  check(!mailto.ok, `opener refuses a mailto address (${JSON.stringify(mailto)})`);
  await answers("plugin:window|set_theme", { label: "main", value: "dark" }, null, "set_theme");
  await answers("plugin:window|theme", { label: "main" }, "dark", "theme after set_theme");
  await answers("plugin:window|set_theme", { label: "main", value: null }, null, "set_theme back to the desktop's");
  await answers("answer_open", { paths: ["/tmp/backup.zip"] }, null, "queue a dialog answer");
  const zip = { filters: [{ name: "Backup File", extensions: ["zip"] }], multiple: false, directory: false };
  await answers("plugin:dialog|open", { options: zip }, "/tmp/backup.zip", "open dialog answers the chosen path");
  await answers("plugin:dialog|open", { options: zip }, null, "a cancelled open dialog answers null");
  await answers("plugin:fs|exists", { path: resolvePath(program) }, true, "fs exists on a real file");
  await answers("plugin:fs|exists", { path: resolvePath(program) + ".missing" }, false, "fs exists on a missing file");
  const pkg = await call("plugin:fs|read_text_file", { path: resolvePath("package.json") });
  check(pkg.ok && JSON.parse(pkg.v).name !== undefined, "fs read_text_file reads a real file");
  await answers("plugin:path|join", { paths: ["/home/u/app", "icons"] }, "/home/u/app/icons", "path join");
  const rid = await call("plugin:resources|close", { rid: 99 });
  check(!rid.ok && rid.e.includes("resource id 99 is invalid"), `closing an unknown resource is refused (${JSON.stringify(rid)})`);
  const recorded = await call("recorded");
  check(
    recorded.ok && JSON.stringify(recorded.v.opened) === JSON.stringify(["https://127.0.0.1/docs"]) && recorded.v.open_dialogs === 2,
    `the recorded models saw the opener and the dialogs (${JSON.stringify(recorded)})`,
  );

  // The server sends only the events the page listens to, and stops after the last handler goes.
  const heard = await page.evaluate(async () => {
    const b = window.__TOLVANE_BRIDGE__;
    const got = [];
    const stop = await b.listen("demo://gone", (p) => got.push(["gone", p]));
    stop();
    await b.invoke("echo", {}); // the unlisten goes out in the meantime
    return await new Promise((resolve) => {
      b.listen("demo://last", (p) => {
        got.push(["last", p]);
        resolve(got);
      });
      b.invoke("emit", { event: "demo://unheard", payload: 1 });
      b.invoke("emit", { event: "demo://gone", payload: 2 });
      b.invoke("emit", { event: "demo://last", payload: 3 });
    });
  });
  check(JSON.stringify(heard) === JSON.stringify([["last", 3]]), `only the listened event reaches the page (${JSON.stringify(heard)})`);
  // The page's socket is held by a worker, whose frames reach this driver apart from the page's
  // answer: the last event's frame may come after it. Frames come in order, so once the last
  // event's is here, any frame of the two before it would be too.
  await until("the last event's frame", () => eventFrames.includes("demo://last")).catch(() => null);
  check(
    !eventFrames.includes("demo://unheard") && !eventFrames.includes("demo://gone") && eventFrames.includes("demo://last"),
    `the server sent no frame for events nobody listens to (${JSON.stringify(eventFrames)})`,
  );

  // The window's theme: a change reaches the listening page once; setting it again sends nothing.
  const themes = await page.evaluate(async () => {
    const b = window.__TOLVANE_BRIDGE__;
    const got = [];
    await b.listen("window://theme-changed", (t) => got.push(t));
    const win = (op, args = {}) => b.invoke("plugin:window|" + op, { label: "main", ...args });
    await win("set_theme", { value: "dark" });
    await win("set_theme", { value: "dark" });
    const chosen = await win("theme");
    await win("set_theme", { value: null });
    await b.invoke("echo", {});
    return { chosen, got, followed: await win("theme") };
  });
  check(
    JSON.stringify(themes) === JSON.stringify({ chosen: "dark", got: ["dark", null], followed: null }),
    `the window's theme changes reach the page, and following the desktop it leaves the theme to the browser (${JSON.stringify(themes)})`,
  );

  // The test switch (the demo runs with it): the desktop user's acts on the window model. The page
  // hears each change of the focus, and the window commands answer the new state.
  const token = base.searchParams.get("token");
  const act = async (action, { method = "POST", withToken = true } = {}) => {
    const r = await fetch(`${origin}/test/window/${action}?label=main${withToken ? `&token=${token}` : ""}`, { method });
    const text = await r.text();
    return { status: r.status, body: text.startsWith("{") ? JSON.parse(text) : text };
  };
  const openedSeen = await fetch(`${origin}/test/opened?token=${token}`).then((r) => r.json());
  check(JSON.stringify(openedSeen) === JSON.stringify(["https://127.0.0.1/docs"]), `the switch answers what the opener model opened (${JSON.stringify(openedSeen)})`);
  await page.evaluate(async () => {
    window.__focusChanges = [];
    window.__focusRunEvents = [];
    await window.__TOLVANE_BRIDGE__.listen("window://focus-changed", (f) => window.__focusChanges.push(f));
    await window.__TOLVANE_BRIDGE__.listen("demo://window-focused", (e) => window.__focusRunEvents.push(e));
  });
  const states = {};
  for (const action of ["focus", "minimize", "restore", "focus", "blur", "hide", "show"]) {
    const r = await act(action);
    states[action] = r.status === 200 ? r.body : r;
    if (action === "minimize") {
      const shown = await call("plugin:window|is_minimized", { label: "main" });
      check(shown.ok && shown.v === true, `is_minimized answers the switch's minimise (${JSON.stringify(shown)})`);
    }
    if (action === "hide") {
      const shown = await call("plugin:window|is_visible", { label: "main" });
      check(shown.ok && shown.v === false, `is_visible answers the switch's hide (${JSON.stringify(shown)})`);
    }
  }
  const same = (a, b) => JSON.stringify(sorted(a)) === JSON.stringify(sorted(b));
  check(
    same(states.restore, { visible: true, focused: false, minimized: false }) &&
      same(states.hide, { visible: false, focused: false, minimized: false }) &&
      same(states.show, { visible: true, focused: false, minimized: false }),
    `the switch's actions answer the window's state (${JSON.stringify(states)})`,
  );
  await until("the focus changes", () => page.evaluate(() => window.__focusChanges.length >= 4));
  await call("echo", {});
  const changes = await page.evaluate(() => window.__focusChanges);
  check(JSON.stringify(changes) === JSON.stringify([true, false, true, false]), `the page hears each focus change once (${JSON.stringify(changes)})`);
  await until("the focus run events", () => page.evaluate(() => window.__focusRunEvents.length >= 4));
  const runEvents = await page.evaluate(() => window.__focusRunEvents.map((e) => `${e.label}:${e.focused}`));
  check(JSON.stringify(runEvents) === JSON.stringify(["main:true", "main:false", "main:true", "main:false"]),
    `the program hears each focus change as a run event (${JSON.stringify(runEvents)})`);
  const refusals = [await act("focus", { method: "GET" }), await act("wave"), await act("focus", { withToken: false })].map((r) => r.status);
  check(JSON.stringify(refusals) === JSON.stringify([405, 404, 403]), `the switch refuses a GET, an unknown action and a call without the token (${refusals})`);

  // A file drop named by the switch reaches the page as the window's drop event.
  await page.evaluate(async () => {
    window.__drops = [];
    await window.__TOLVANE_BRIDGE__.listen("window://drag-drop", (d) => window.__drops.push(d));
  });
  const drop = (body) =>
    fetch(`${origin}/test/window/drop?label=main&token=${token}`, { method: "POST", body }).then((r) => r.status);
  const dropped = [await drop(JSON.stringify({ paths: ["/tmp/a b.yaml", "/tmp/c.txt"] })), await drop("{}"), await drop(JSON.stringify({ paths: [1] }))];
  check(JSON.stringify(dropped) === JSON.stringify([200, 400, 400]), `a drop takes a list of path texts (${dropped})`);
  await until("the drop event", () => page.evaluate(() => window.__drops.length >= 1));
  await call("echo", {});
  const drops = await page.evaluate(() => window.__drops);
  check(JSON.stringify(drops.map(sorted)) === JSON.stringify([sorted({ type: "drop", paths: ["/tmp/a b.yaml", "/tmp/c.txt"] })]), `the page hears the drop once with its paths (${JSON.stringify(drops)})`);

  // The switch's dialog routes: the user's answers to the next open and save dialogs, in order; a
  // dialog without an answer is cancelled, and an answer of the wrong shape is refused.
  const post = async (kind, body) => (await fetch(`${origin}/test/dialog/${kind}?token=${token}`, { method: "POST", body })).status;
  const queued = [await post("open", JSON.stringify(["/tmp/a b.zip"])), await post("save", JSON.stringify("/tmp/out.zip")), await post("open", '"x"'), await post("save", "[1]")];
  check(JSON.stringify(queued) === JSON.stringify([200, 200, 400, 400]), `the dialog routes queue answers and refuse wrong shapes (${queued})`);
  const answered = [
    await call("plugin:dialog|open", { options: { multiple: false, filters: [{ name: "Backup File", extensions: ["zip"] }] } }),
    await call("plugin:dialog|save", { options: { defaultPath: "b.zip" } }),
    await call("plugin:dialog|open", {}),
  ].map((r) => r.v);
  check(JSON.stringify(answered) === JSON.stringify(["/tmp/a b.zip", "/tmp/out.zip", null]), `the dialogs give the queued answers, then cancel (${JSON.stringify(answered)})`);

  // Local files: the page's asset base, an image through it, a folder or missing file refused,
  // and a file from disk never served as a page.
  const local = await page.evaluate(async (files) => {
    const base = window.__TOLVANE_HEADLESS__.asset;
    const at = (p) => base + encodeURIComponent(p);
    const size = await new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve(`${img.naturalWidth}x${img.naturalHeight}`);
      img.onerror = () => resolve("failed");
      img.src = at(files + "/icon dir/g.gif");
    });
    const status = async (p) => (await fetch(at(p))).status;
    const html = await fetch(at(files + "/page.html"));
    return {
      base, size, folder: await status(files + "/icon dir"), missing: await status(files + "/none.gif"),
      html: html.headers.get("content-type"),
    };
  }, files);
  check(
    JSON.stringify(local) === JSON.stringify({ base: "/asset/", size: "1x1", folder: 404, missing: 404, html: "application/octet-stream" }),
    `local files are served under /asset/ (${JSON.stringify(local)})`,
  );

  // A socket from another page's origin is refused, even with the cookie of this run.
  const other = await context.newPage();
  await other.route("http://localhost:9/**", (r) => r.fulfill({ status: 200, contentType: "text/html", body: "<p>other</p>" }));
  await other.goto("http://localhost:9/");
  const foreignSocket = await other.evaluate(
    (ws) =>
      new Promise((resolve) => {
        const s = new WebSocket(ws);
        s.onopen = () => resolve("open");
        s.onerror = () => resolve("refused");
      }),
    `ws://${base.host}/ipc`,
  );
  check(foreignSocket === "refused", `a socket from another origin is refused (${foreignSocket})`);
} finally {
  await closeChromium();
  rmSync(files, { recursive: true, force: true });
  child.stdin.end();
}
const code = await new Promise((resolve) => {
  const t = setTimeout(() => {
    child.kill();
    resolve(-1);
  }, 10000);
  child.on("exit", (c) => {
    clearTimeout(t);
    resolve(c);
  });
});
check(code === 0, `the demo program ends cleanly when its input closes (${code})`);
console.log(`headless-shell: ${passed} passed, ${failures} failed`);
process.exit(failures ? 1 : 0);

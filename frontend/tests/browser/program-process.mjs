// The real program started headless for a browser check: no display in its environment, its output
// collected, and the address with its token once it prints one.
import { spawn, spawnSync } from "node:child_process";
import { createServer } from "node:http";
import { chmodSync, chownSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { markerAfterTwoFrames, until } from "./standin-core.mjs";

// A temporary application home with the given "zelto.yaml" (English texts by default), and the
// program's own folders for its Sidecar (runtime, core-execution lock, temporary, process list,
// service manager; `folders`, as environment variables) and its own configuration folder (where
// the desktop's proxy settings, autostart entries and URL-scheme handler go), so that it runs apart from every other
// program on the machine. Everything goes, and every child and every program run from under it is
// killed, when the script exits. `env`
// is the environment that points the program at them.
// Ends every process whose program lies under `dir`: a stand-in service a check installed there, and
// the core it runs, outlive the program that asked for them.
function killProgramsUnder(dir) {
  for (const pid of readdirSync("/proc")) {
    if (!/^\d+$/.test(pid) || Number(pid) === process.pid) continue;
    let argv0 = "";
    try {
      argv0 = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0];
    } catch {
      continue;
    }
    if (!argv0.startsWith(`${dir}/`)) continue;
    try {
      process.kill(Number(pid), "SIGKILL");
    } catch {}
  }
}

// With `mixedPort` (a free port, as `freePort` finds one) the settings and "config.yaml" name it as
// the mixed port, so that the core does not contend for the default one with the programs of
// checks that run beside this one.
export function privateProgramHome(prefix, zelto = "language: en\n", { mixedPort } = {}) {
  const tmp = mkdtempSync(join(tmpdir(), prefix));
  const data = join(tmp, "data");
  const home = join(data, "net.tolvane.vpn.desktop");
  mkdirSync(home, { recursive: true });
  writeFileSync(join(home, "zelto.yaml"), mixedPort ? `${zelto}zelto_mixed_port: ${mixedPort}\n` : zelto);
  if (mixedPort) writeFileSync(join(home, "config.yaml"), `mixed-port: ${mixedPort}\n`);
  // The runtime folder holds the program's sockets, whose paths must fit a socket address (107
  // bytes): it is a short folder of its own, whatever the prefix and TMPDIR.
  const folders = { TOLVANE_RUNTIME_DIR: mkdtempSync(join(tmpdir(), "tvn-run-")) };
  for (const name of ["TOLVANE_LOCK_DIR", "TOLVANE_TEMP_DIR", "TOLVANE_PROC_DIR", "TOLVANE_SERVICE_MANAGER_DIR"]) {
    folders[name] = join(tmp, name.toLowerCase());
    mkdirSync(folders[name], { mode: 0o700 });
  }
  const children = new Set();
  process.on("exit", () => {
    for (const c of children) c.kill("SIGKILL");
    killProgramsUnder(tmp);
    rmSync(tmp, { recursive: true, force: true });
    rmSync(folders.TOLVANE_RUNTIME_DIR, { recursive: true, force: true });
  });
  const config = join(tmp, "config");
  mkdirSync(config, { mode: 0o700 });
  // The desktop's proxy settings on a GSettings keyfile backend in that folder.
  const env = { ...process.env, XDG_DATA_HOME: data, XDG_CONFIG_HOME: config, GSETTINGS_BACKEND: "keyfile", ...folders };
  delete env.TOLVANE_CORE_TEST_VERDICT;
  return { tmp, data, home, folders, env, children };
}

// The command line that starts a program as the machine's unprivileged test user
// (scripts/as-test-user.sh): a home, XDG folders and runtime folder of that user's in `base`
// ("home", "run"), the rest of the environment kept. The program and its arguments follow it.
export function asTestUser(base) {
  return [join(dirname(fileURLToPath(import.meta.url)), "../../../scripts/as-test-user.sh"), "--base", base];
}

// privateProgramHome's folders for a program that the test user runs (startHeadlessProgram with
// `launcher`): the settings in a home of that user's, its runtime folder the user's default one,
// the core-execution lock, temporary folder and process list given to the user, the service
// manager's folder root's.
export function testUserProgramHome(prefix, zelto = "language: en\n", { mixedPort } = {}) {
  const { tmp, folders, env: privateEnv, children } = privateProgramHome(prefix);
  const base = join(tmp, "user");
  const launcher = asTestUser(base);
  const idOf = (flag) => Number(spawnSync(launcher[0], ["--base", base, "id", flag], { encoding: "utf8" }).stdout.trim());
  const [uid, gid] = [idOf("-u"), idOf("-g")];
  chmodSync(tmp, 0o755);
  for (const name of ["TOLVANE_LOCK_DIR", "TOLVANE_TEMP_DIR", "TOLVANE_PROC_DIR"]) chownSync(folders[name], uid, gid);
  chmodSync(folders.TOLVANE_SERVICE_MANAGER_DIR, 0o755);
  const env = { ...privateEnv };
  for (const name of ["TOLVANE_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME"]) delete env[name];
  const home = join(base, "home", ".local", "share", "net.tolvane.vpn.desktop");
  mkdirSync(home, { recursive: true });
  writeFileSync(join(home, "zelto.yaml"), mixedPort ? `${zelto}zelto_mixed_port: ${mixedPort}\n` : zelto);
  if (mixedPort) writeFileSync(join(home, "config.yaml"), `mixed-port: ${mixedPort}\n`);
  return { tmp, home, folders, env, children, launcher, uid, gid };
}

// `env` is the whole environment (without DISPLAY and WAYLAND_DISPLAY, which are dropped);
// `children` receives the process until it ends; `launcher`, when given, is the command line that
// starts the program (asTestUser's).
export async function startHeadlessProgram(program, env, children, launcher = []) {
  const childEnv = { ...env };
  delete childEnv.DISPLAY;
  delete childEnv.WAYLAND_DISPLAY;
  const [command, ...args] = [...launcher, program];
  const child = spawn(command, args, { env: childEnv, stdio: ["ignore", "pipe", "pipe"] });
  children.add(child);
  let out = "";
  let err = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (err += d));
  const ended = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  ended.then(() => children.delete(child));
  const url = await until("the program's address", () => /http:\/\/127\.0\.0\.1:\d+\/\?token=\w+/.exec(out)?.[0]).catch((e) => {
    throw new Error(`${e.message}: ${err.slice(-2000)}`);
  });
  return { child, url, ended };
}

// The context's first page at 1200 by 800, with its page errors and the names of the commands it
// invokes over the bridge collected as they happen.
export async function watchedPage(context) {
  const page = context.pages()[0] ?? (await context.newPage());
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.setViewportSize({ width: 1200, height: 800 });
  const calls = [];
  page.on("websocket", (ws) =>
    ws.on("framesent", (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (m.kind === "invoke") calls.push(m.command);
      } catch {}
    }),
  );
  return { page, errors, calls };
}

// Waits until the page has sent every call it makes in reaction to what came before (its handlers,
// their effects and the next two frames' work): a marker call made after those goes over the same
// socket as the page's own calls, so once `calls` (watchedPage's) holds it, they are in `calls` too.
// A check that the page calls nothing looks at `calls` after this instead of after a pause.
export async function callsSettled(page, calls) {
  const marker = "get_app_uptime";
  const before = calls.length;
  await markerAfterTwoFrames(page, "bridge", marker);
  await until("the marker call", () => calls.slice(before).includes(marker));
}

// A loopback server that hands out `text` as the subscription download `filename` on every GET;
// a HEAD request is answered 204 and its path handed to `onHead`. `url(path)` is an address on it.
export async function serveSubscription(text, { filename = "standin.yaml", onHead } = {}) {
  const server = createServer((req, res) => {
    if (req.method === "HEAD") {
      onHead?.(req.url);
      res.writeHead(204).end();
      return;
    }
    res.writeHead(200, { "content-type": "text/yaml", "content-disposition": `attachment; filename="${filename}"` });
    res.end(text);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = server.address().port;
  return { server, port, url: (path = "/sub.yaml") => `http://127.0.0.1:${port}${path}` };
}

// Imports `url` through the profiles page of the program at `startedUrl`; the program makes the new
// profile current. The caller waits for what it needs of it.
export async function importThroughPage(page, startedUrl, url) {
  const target = new URL(startedUrl);
  target.pathname = "/profile";
  await page.goto(target.toString());
  await page.waitForSelector("[data-testid=import-url]");
  await page.fill("[data-testid=import-url]", url);
  await page.getByRole("button", { name: "Import", exact: true }).click();
}

// Calls through the page's bridge: the answer, or a rejection with the back end's failure value.
export const bridgeInvoke = (page) => async (command, args = {}) => {
  const r = await page.evaluate(([c, a]) => window.__TOLVANE_BRIDGE__.invoke(c, a).then((value) => ({ value }), (failure) => ({ failure })),
    [command, args]);
  if ("failure" in r) throw r.failure;
  return r.value;
};

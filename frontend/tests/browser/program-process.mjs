// The real program started headless for a browser check: no display in its environment, its output
// collected, and the address with its token once it prints one.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { until } from "./standin-core.mjs";

// A temporary application home with the given "zelto.yaml" (English texts by default), and the
// program's own folders for its Sidecar (runtime, core-execution lock, temporary, process list,
// service manager; `folders`, as environment variables) and its own configuration folder (where
// its key store keeps the system proxy and the URL schemes), so that it runs apart from every other
// program on the machine. Everything goes, and every child is killed, when the script exits. `env`
// is the environment that points the program at them.
export function privateProgramHome(prefix, zelto = "language: en\n") {
  const tmp = mkdtempSync(join(tmpdir(), prefix));
  const data = join(tmp, "data");
  const home = join(data, "net.tolvane.vpn.desktop");
  mkdirSync(home, { recursive: true });
  writeFileSync(join(home, "zelto.yaml"), zelto);
  const folders = {};
  for (const name of ["TOLVANE_RUNTIME_DIR", "TOLVANE_LOCK_DIR", "TOLVANE_TEMP_DIR", "TOLVANE_PROC_DIR", "TOLVANE_SERVICE_MANAGER_DIR"]) {
    folders[name] = join(tmp, name.toLowerCase());
    mkdirSync(folders[name], { mode: 0o700 });
  }
  const children = new Set();
  process.on("exit", () => {
    for (const c of children) c.kill("SIGKILL");
    rmSync(tmp, { recursive: true, force: true });
  });
  const config = join(tmp, "config");
  mkdirSync(config, { mode: 0o700 });
  const env = { ...process.env, XDG_DATA_HOME: data, XDG_CONFIG_HOME: config, ...folders };
  delete env.TOLVANE_CORE_TEST_VERDICT;
  return { tmp, data, home, folders, env, children };
}

// `env` is the whole environment (without DISPLAY and WAYLAND_DISPLAY, which are dropped);
// `children` receives the process until it ends.
export async function startHeadlessProgram(program, env, children) {
  const childEnv = { ...env };
  delete childEnv.DISPLAY;
  delete childEnv.WAYLAND_DISPLAY;
  const child = spawn(program, [], { env: childEnv, stdio: ["ignore", "pipe", "pipe"] });
  children.add(child);
  let out = "";
  let err = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (err += d));
  const ended = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  ended.then(() => children.delete(child));
  const url = await until("the program's address", () => /http:\/\/127\.0\.0\.1:\d+\/\?token=\w+/.exec(out)?.[0], 30000).catch((e) => {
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

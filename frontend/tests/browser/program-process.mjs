// The real program started headless for a browser check: no display in its environment, its output
// collected, and the address with its token once it prints one.
import { spawn } from "node:child_process";
import { until } from "./standin-core.mjs";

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

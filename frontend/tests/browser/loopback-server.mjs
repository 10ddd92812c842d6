// The download client's loopback HTTP server (src/utils/network/tests/fixtures/http-server.py) as a
// child of a browser check: subscriptions under /files/<name> with the headers of <name>.headers, its
// knobs (--fail-first N, --hold-ms M) and its /stats record. Killed when the script exits.
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { fileURLToPath } from "node:url";
import { until } from "./standin-core.mjs";

const SCRIPT = fileURLToPath(new URL("../../../src/utils/network/tests/fixtures/http-server.py", import.meta.url));

// Serves the folder `root`; answers {port, url(name), stats(), child}.
export async function startLoopbackServer(root, args = []) {
  const child = spawn("python3", [SCRIPT, "--root", root, ...args], { stdio: ["ignore", "pipe", "pipe"] });
  process.on("exit", () => child.kill("SIGKILL"));
  let out = "";
  let err = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (err += d));
  const port = Number(
    await until("the loopback server's port", () => /PORT (\d+)/.exec(out)?.[1]).catch((e) => {
      throw new Error(`${e.message}: ${err.slice(-1000)}`);
    }),
  );
  const origin = `http://127.0.0.1:${port}`;
  return {
    port,
    child,
    url: (name) => `${origin}/files/${name}`,
    // {files: requests of /files/ so far, most_in_flight: the most answered at once}
    stats: async () => (await fetch(`${origin}/stats`)).json(),
  };
}

// A loopback port nobody listens on at the moment of asking, for a program's listener.
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

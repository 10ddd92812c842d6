// The loopback update endpoint of the back end's tests (platform/updater/tests/fixtures), for the
// browser checks: started in a temporary folder, it serves HTTPS with a test CA of its own and is
// told what to answer through JSON lines on its standard input.
import { spawn } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const script = join(dirname(fileURLToPath(import.meta.url)), "../../../platform/updater/tests/fixtures/update-endpoint.py");

export async function startUpdateEndpoint(dir, { ports = 1 } = {}) {
  const child = spawn("python3", [script, "--dir", dir, "--ports", String(ports)], { stdio: ["pipe", "pipe", "inherit"] });
  let buffered = "";
  const waiting = [];
  child.stdout.on("data", (d) => {
    buffered += d;
    for (let nl = buffered.indexOf("\n"); nl >= 0; nl = buffered.indexOf("\n")) {
      const line = buffered.slice(0, nl);
      buffered = buffered.slice(nl + 1);
      waiting.shift()?.(line);
    }
  });
  const nextLine = () => new Promise((resolve) => waiting.push(resolve));
  const [word, ca, ...portList] = (await nextLine()).split(" ");
  if (word !== "READY") throw new Error("the update endpoint did not start");
  const command = async (c) => {
    const reply = nextLine();
    child.stdin.write(JSON.stringify(c) + "\n");
    return JSON.parse(await reply);
  };
  const base = (i = 0) => `https://127.0.0.1:${portList[i]}`;
  return {
    ca,
    endpoint: `${base()}/v2/update.php`,
    url: (path, i = 0) => `${base(i)}${path}`,
    // A status and a JSON body (none for a bare status) for the endpoint's check.
    answer: (status, body) =>
      command({ cmd: "route", port: 0, path: "/v2/update.php", status, content_type: "application/json", ...(body === undefined ? {} : { body: JSON.stringify(body) }) }),
    requests: async () => (await command({ cmd: "requests" })).requests,
    stop: () => child.kill("SIGKILL"),
  };
}

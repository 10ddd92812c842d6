// The page of a program that an ordinary user runs: the program started as the machine's
// unprivileged test user (scripts/as-test-user.sh) in a new home of that user's, its runtime folder
// the user's own, its core-execution lock, temporary folder and process list given to the user and
// an empty service manager of root's. In Chromium, a subscription imported through the profiles page
// reaches the user's Sidecar core and the proxies page shows its group; the system proxy switched on
// through the page is what the user's desktop settings say; the run state tells the page it is no
// administrator and has no TUN. Saves OUT_DIR/real-desktop-user.png.
// Usage: node real-desktop-user.mjs PROGRAM OUT_DIR
import { spawnSync } from "node:child_process";
import { chmodSync, chownSync, mkdirSync, statSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { checks } from "./checks.mjs";
import { launchChromium } from "./chromium.mjs";
import { freePort } from "./loopback-server.mjs";
import { asTestUser, bridgeInvoke, importThroughPage, privateProgramHome, serveSubscription, startHeadlessProgram, watchedPage } from "./program-process.mjs";
import { until } from "./standin-core.mjs";

const [program, outDir] = process.argv.slice(2).map((p) => p && resolve(p));
if (!program || !outDir) {
  console.error("usage: real-desktop-user.mjs PROGRAM OUT_DIR");
  process.exit(2);
}
const { check, finish } = checks("the page of a program an ordinary user runs");

const { tmp, folders, env: privateEnv, children } = privateProgramHome("tolvane-real-user-");
const base = join(tmp, "user");
const launcher = asTestUser(base);
// Who the test user is: the helper's own answer, so that this check and it agree.
const idOf = (flag) => Number(spawnSync(launcher[0], ["--base", base, "id", flag], { encoding: "utf8" }).stdout.trim());
const uid = idOf("-u");
const gid = idOf("-g");
check(Number.isInteger(uid) && (process.getuid() !== 0 || uid !== 0), `the test user exists (uid ${uid})`);
chmodSync(tmp, 0o755);
for (const name of ["TOLVANE_LOCK_DIR", "TOLVANE_TEMP_DIR", "TOLVANE_PROC_DIR"]) chownSync(folders[name], uid, gid);
const manager = folders.TOLVANE_SERVICE_MANAGER_DIR;
chmodSync(manager, 0o755);

// The user's own folders, as the helper sets them; the runtime folder is the user's default one.
const env = { ...privateEnv, TOLVANE_LOCK_DIR: folders.TOLVANE_LOCK_DIR, TOLVANE_TEMP_DIR: folders.TOLVANE_TEMP_DIR, TOLVANE_PROC_DIR: folders.TOLVANE_PROC_DIR, TOLVANE_SERVICE_MANAGER_DIR: manager };
for (const name of ["TOLVANE_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME"]) delete env[name];
const home = join(base, "home", ".local", "share", "net.tolvane.vpn.desktop");
mkdirSync(home, { recursive: true });
// A free mixed port, so that the user's core does not contend for the default one with checks beside this one.
const mixedPort = await freePort();
writeFileSync(join(home, "zelto.yaml"), `language: en\nzelto_mixed_port: ${mixedPort}\n`);
writeFileSync(join(home, "config.yaml"), `mixed-port: ${mixedPort}\n`);

const subscription = `proxies:
  - {name: "user-node", type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: x}
proxy-groups:
  - {name: Proxy, type: select, proxies: [user-node, DIRECT]}
rules:
  - MATCH,Proxy
`;
const { url: subscriptionUrl } = await serveSubscription(subscription);

const { context, close } = await launchChromium();
let started;
try {
  started = await startHeadlessProgram(program, env, children, launcher);
  const { page, errors } = await watchedPage(context);
  const invoke = bridgeInvoke(page);
  await importThroughPage(page, started.url, subscriptionUrl());
  await until("the imported profile in the user's core", async () => {
    try {
      return JSON.stringify(await invoke("plugin:mihomo|get_proxies")).includes("user-node");
    } catch {
      return false;
    }
  });
  check(statSync(join(home, "profiles.yaml")).uid === uid, "the profile list is the user's file");
  const run = statSync(join(base, "run", "tolvanevpn"));
  check(run.uid === uid && (run.mode & 0o777) === 0o700, `the core's socket folder is the user's and private (${(run.mode & 0o777).toString(8)})`);

  const state = await invoke("get_runtime_state");
  check(state.mode === "Sidecar" && state.isAdmin === false && state.tunCapable === false,
    `the page is told: Sidecar, no administrator, no TUN (${JSON.stringify(state)})`);

  await invoke("patch_zelto_config", { payload: { enable_system_proxy: true } });
  const proxy = await invoke("get_sys_proxy");
  const mode = spawnSync(launcher[0], ["--base", base, "gsettings", "get", "org.gnome.system.proxy", "mode"], { encoding: "utf8", env }).stdout.trim();
  check(proxy.enable === true && mode === "'manual'", `the system proxy the page switched on is the user's desktop setting (${JSON.stringify(proxy)}, ${mode})`);
  await invoke("patch_zelto_config", { payload: { enable_system_proxy: false } });

  const target = new URL(started.url);
  target.pathname = "/proxies";
  await page.goto(target.toString());
  const header = page.locator("[data-testid=proxy-group-header][data-group=Proxy]:visible").first();
  await header.waitFor();
  const shown = await header.innerText();
  check(shown.includes("user-node"), `the proxies page shows the group of the user's core with its node (${JSON.stringify(shown)})`);
  await page.screenshot({ path: join(outDir, "real-desktop-user.png") });
  check(errors.length === 0, `no page errors (${errors.join("; ")})`);
} finally {
  await close();
  started?.child.kill("SIGTERM");
}
finish();

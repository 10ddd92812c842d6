// The settings page against the real back end: the program in its headless shell in a temporary
// home, with its own Sidecar (the stand-in core beside it), its own core-execution lock, process
// list, service manager, elevation, service and key-store folders. What the page changes is read
// back where the program keeps it: "zelto.yaml", "config.yaml", "dns_config.yaml", the stand-in
// core's own answers, the OS proxy records of the key store, the PAC script the embedded server
// serves, and the core process the program runs. Two more runs, on GIO's memory backend, where no
// desktop settings exist, and on dconf without its session bus, which drops every write, show the
// refusal to turn the proxy on with the desktop's cause.
//
// The program runs from a copy of its folder with the service's programs in "resources" beside it,
// where an installed program keeps them and where it looks for the service installer.
//
// The stand-in core's test mode prints three lines, one with "level=error", whenever it refuses a
// file (TOLVANE_CORE_TEST_STDOUT), so a DNS document it refuses shows that line's msg.
// Saves OUT_DIR/settings-program*.png.
// Usage: node settings-program.mjs PROGRAM OUT_DIR
import { copyFileSync, existsSync, linkSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { createServer, connect } from "node:net";
import { basename, dirname, join } from "node:path";
import YAML from "yaml";
import { checks } from "./checks.mjs";
import { launchChromium } from "./chromium.mjs";
import { freePort as freeMixedPort } from "./loopback-server.mjs";
import { callsSettled, privateProgramHome, startHeadlessProgram, watchedPage } from "./program-process.mjs";
import { sleep, until } from "./standin-core.mjs";

const [builtProgram, outDir] = process.argv.slice(2);
if (!builtProgram || !outDir) {
  console.error("usage: settings-program.mjs PROGRAM OUT_DIR");
  process.exit(2);
}
const { check, finish } = checks("settings page against the program");

const { tmp, home, env, children } = privateProgramHome("tolvane-settings-program-", "language: en\ntheme_mode: light\n", { mixedPort: await freeMixedPort() });
for (const name of ["elevation", "service-pipe", "service-state"]) mkdirSync(join(tmp, name), { mode: 0o700 });
Object.assign(env, {
  XDG_CONFIG_HOME: join(tmp, "config"),
  TOLVANE_ELEVATION_DIR: join(tmp, "elevation"),
  TOLVANE_SERVICE_PIPE_DIR: join(tmp, "service-pipe"),
  TOLVANE_SERVICE_STATE_DIR: join(tmp, "service-state"),
  // Root here, but a user whose token is not elevated: TUN needs the service.
  TOLVANE_TOKEN_NOT_ELEVATED: "1",
  TOLVANE_CORE_TEST_STDOUT: 'time="t" level=info msg="Start initial configuration in progress"\\n' +
    'time="t" level=error msg="dns: the stand-in refuses this document"\\ntime="t" level=info msg="done"\\n',
});

// Hard links where the folders share a file system, copies elsewhere.
const SERVICE_PROGRAMS = ["clash-zelto-service", "clash-zelto-service-install", "clash-zelto-service-uninstall"];
const appDir = join(tmp, "app");
mkdirSync(join(appDir, "resources"), { recursive: true });
for (const name of [basename(builtProgram), "zelto-mihomo", "zelto-mihomo-alpha", "schtasks", ...SERVICE_PROGRAMS]) {
  const from = join(dirname(builtProgram), name);
  if (!existsSync(from)) continue;
  const to = join(appDir, SERVICE_PROGRAMS.includes(name) ? "resources" : "", name);
  try {
    linkSync(from, to);
  } catch {
    copyFileSync(from, to);
  }
}
const program = join(appDir, basename(builtProgram));

const readText = (name) => (existsSync(join(home, name)) ? readFileSync(join(home, name), "utf8") : "");
const readYaml = (name) => YAML.parse(readText(name) || "{}") ?? {};

// The processes the program runs whose program file is a core ("zelto-mihomo…"), running or testing.
function coresOf(pid) {
  const out = [];
  let tasks = [];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return out;
  }
  for (const tid of tasks) {
    let kids = "";
    try {
      kids = readFileSync(`/proc/${pid}/task/${tid}/children`, "utf8");
    } catch {
      continue;
    }
    for (const kid of kids.split(" ").filter(Boolean)) {
      try {
        const argv = readFileSync(`/proc/${kid}/cmdline`, "utf8").split("\0").filter(Boolean);
        if (basename(argv[0] ?? "").startsWith("zelto-mihomo") && !argv.includes("-t") && !argv.includes("-v"))
          out.push({ pid: Number(kid), name: basename(argv[0]) });
      } catch {}
    }
  }
  return out;
}

// A port held by this script while a check needs it taken.
async function holdPort() {
  const server = createServer((s) => s.destroy());
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { port: server.address().port, close: () => new Promise((r) => server.close(r)) };
}
const freePort = async () => {
  const held = await holdPort();
  await held.close();
  return held.port;
};
const accepts = (port) =>
  new Promise((resolve) => {
    const s = connect(port, "127.0.0.1");
    s.on("connect", () => (s.destroy(), resolve(true)));
    s.on("error", () => resolve(false));
  });

let started = null;
let out = "";
let servicePid = null;
const { context, close: closeChromium } = await launchChromium();
try {
  started = await startHeadlessProgram(program, env, children);
  started.child.stdout.on("data", (d) => (out += d));
  started.child.stderr.on("data", (d) => (out += d));
  const { page, errors, calls } = await watchedPage(context);
  await page.setViewportSize({ width: 1300, height: 900 });
  // Every call the page makes, with its arguments, as the shell's socket carries it, and the last
  // run state the page was told (in an answer or an event).
  const sent = [];
  const asked = new Map();
  let pageRunMode = null;
  let pageZelto = null;
  page.on("websocket", (ws) => {
    ws.on("framesent", (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (m.kind !== "invoke") return;
        sent.push({ command: m.command, args: m.args ?? {} });
        asked.set(m.id, m.command);
      } catch {}
    });
    ws.on("framereceived", (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (m.kind === "answer" && m.ok && asked.get(m.id) === "get_runtime_state") pageRunMode = m.value?.mode ?? null;
        if (m.kind === "answer" && m.ok && asked.get(m.id) === "get_zelto_config") pageZelto = m.value;
        if (m.kind === "event" && m.event === "zelto://run-state-changed") pageRunMode = m.payload?.mode ?? null;
      } catch {}
    });
  });
  const patchesOf = (command, key) => sent.filter((c) => c.command === command && JSON.stringify(c.args).includes(`"${key}"`));
  const target = new URL(started.url);
  target.pathname = "/settings";
  await page.goto(target.toString());
  await page.waitForSelector("[data-testid=settings-page]");
  const invoke = async (command, args = {}) => {
    const r = await page.evaluate(([c, a]) => window.__TOLVANE_BRIDGE__.invoke(c, a).then((value) => ({ value }), (failure) => ({ failure })),
      [command, args]);
    if ("failure" in r) throw new Error(`${command}: ${JSON.stringify(r.failure)}`);
    return r.value;
  };
  const shot = (name) => page.screenshot({ path: join(outDir, `settings-program${name ? `-${name}` : ""}.png`) });
  const sw = (label) => page.getByRole("checkbox", { name: label, exact: true });
  const notice = (text) => page.waitForSelector(`.notice-manager >> text=${text}`).then(() => true, () => false);
  const dialog = (id) => page.locator(`[role=dialog]:has([data-testid=${id}])`);
  const closeDialog = async (id, name = "Cancel") => {
    await dialog(id).getByRole("button", { name, exact: true }).click();
    await until(`${id} closed`, async () => (await dialog(id).count()) === 0);
  };
  const baseConfig = () => invoke("plugin:mihomo|get_base_config");
  const runMode = async () => (await invoke("get_runtime_state"))?.mode;

  // The start-up's configuration work holds the update lock until the core runs, and a settings
  // change made meanwhile is refused as busy; the page shows the core's version once it runs.
  await until("the core running", async () => (await page.textContent("[data-testid=core-version]"))?.includes("Mihomo"));
  const mixed = (await baseConfig()).mixedPort ?? readYaml("config.yaml")["mixed-port"];

  // --- rows ---------------------------------------------------------------------------------
  await until("the port row", async () => (await page.inputValue("[aria-label=port-config]")) === String(mixed)).catch(() => null);
  check((await page.inputValue("[aria-label=port-config]")) === String(mixed), `the port row shows the core's mixed port ${mixed}`);

  const dnsSwitch = sw("dns-overwrite");
  check((await dnsSwitch.isDisabled()) && !(await dnsSwitch.isChecked()), "with no profile DNS Overwrite is off and disabled");

  // The core refuses a stored "warn" (the page's alias of "warning"), so a program cannot start on
  // one; the page shows the level the program stores.
  const level = () => page.locator("[role=combobox][aria-label=log-level]").textContent();
  const storedLevel = (await invoke("get_runtime_config"))?.["log-level"] ?? "info";
  const shownLevel = { debug: "Debug", info: "Info", warning: "Warning", error: "Error", silent: "Silent" }[storedLevel];
  await until("the stored level", async () => (await level()) === shownLevel).catch(() => null);
  check((await level()) === shownLevel, `the stored log level ${storedLevel} shows ${shownLevel} (${await level()})`);
  // What the logs page had recorded when the page sent the core its new level.
  await page.evaluate(() => {
    const bridge = window.__TOLVANE_BRIDGE__;
    const invoke = bridge.invoke.bind(bridge);
    window.__filterAtLevelPatch = [];
    window.__patchesInFlight = 0;
    bridge.invoke = (command, args) => {
      if (command === "patch_clash_config" && args?.payload && "log-level" in args.payload)
        window.__filterAtLevelPatch.push(JSON.parse(localStorage.getItem("clash-log") ?? "{}").logLevel ?? null);
      const call = invoke(command, args);
      if (command.startsWith("patch_")) {
        window.__patchesInFlight += 1;
        Promise.resolve(call).catch(() => null).finally(() => { window.__patchesInFlight -= 1; });
      }
      return call;
    };
  });
  await page.locator("[role=combobox][aria-label=log-level]").click();
  await page.getByRole("option", { name: "Error", exact: true }).click();
  const coreLevel = async () => String((await baseConfig()).logLevel ?? "").toLowerCase();
  await until("the core at error", async () => (await coreLevel()) === "error").catch(() => null);
  const filterAtPatch = await page.evaluate(() => window.__filterAtLevelPatch);
  check(JSON.stringify(filterAtPatch) === '["ERROR"]' && (await coreLevel()) === "error",
    `choosing Error records ERROR for the logs page (${filterAtPatch}) before the core gets "error" (${await coreLevel()})`);

  // A setting: the theme mode, stored by the program in "zelto.yaml" at once. The program refuses a
  // change while another is still being applied, and the core shows its new level before the level's
  // change has ended: the click waits for that answer, as a user's later click would.
  await until("the level's change answered", async () => (await page.evaluate(() => window.__patchesInFlight)) === 0);
  await page.getByRole("button", { name: "Dark", exact: true }).click();
  await until("dark in zelto.yaml", () => readYaml("zelto.yaml").theme_mode === "dark").catch(() => null);
  check(readYaml("zelto.yaml").theme_mode === "dark", "a click on Dark is in zelto.yaml");
  check(sent.some((c) => c.command === "patch_zelto_config"), "the page stored the theme mode through patch_zelto_config");
  await sleep(400);
  await shot("dark");
  await page.getByRole("button", { name: "Light", exact: true }).click();
  await until("light in zelto.yaml", () => readYaml("zelto.yaml").theme_mode === "light");
  await sleep(400);
  await shot("light");

  // Two clicks on a core switch in one go: the second arrives while the first patch runs and is
  // ignored, so the switch ends at the first click's value and one patch is sent.
  await page.evaluate(() => {
    const input = document.querySelector("input[aria-label=allow-lan]");
    input.click();
    input.click();
  });
  await until("allow-lan in config.yaml", () => readYaml("config.yaml")["allow-lan"] === true).catch(() => null);
  await until("the switch on", async () => sw("allow-lan").isChecked()).catch(() => null);
  await callsSettled(page, calls);
  check(readYaml("config.yaml")["allow-lan"] === true && (await sw("allow-lan").isChecked()) && patchesOf("patch_clash_config", "allow-lan").length === 1,
    `two quick clicks end at the first click's value with one patch (${patchesOf("patch_clash_config", "allow-lan").length})`);

  // --- the system proxy -----------------------------------------------------------------------
  // The core gone: the switch refuses and springs back.
  const running = coresOf(started.child.pid);
  check(running.length === 1 && running[0].name === "zelto-mihomo", `the program runs the release core (${JSON.stringify(running)})`);
  for (const c of running) process.kill(c.pid, "SIGKILL");
  await until("the page told the core is not running", async () => pageRunMode === "NotRunning");
  await sleep(300);
  await sw("System Proxy").click();
  check(await notice("The core is not running"), "system proxy on without a core shows the core-not-ready notice");
  await callsSettled(page, calls);
  check(!(await sw("System Proxy").isChecked()) && readYaml("zelto.yaml").enable_system_proxy !== true,
    "the switch springs back and nothing is stored");

  // The core back: the OS proxy points at the mixed port and the row turns active.
  await invoke("restart_core");
  await until("the core running again", async () => (await runMode()) === "Sidecar");
  await sw("System Proxy").click();
  await until("the OS proxy on", async () => (await invoke("get_sys_proxy"))?.enable === true).catch(() => null);
  const fixed = await invoke("get_sys_proxy");
  check(fixed?.enable === true && fixed.server === `127.0.0.1:${mixed}`, `the OS proxy reads 127.0.0.1:${mixed} (${JSON.stringify(fixed)})`);
  await until("the row active", async () => (await page.getAttribute("[data-testid=row-system-proxy]", "data-active")) === "true")
    .catch(() => null);
  check((await page.getAttribute("[data-testid=row-system-proxy]", "data-active")) === "true", "the system-proxy row turns active");
  // The desktop's settings say the same, read as another program of the user's reads them.
  const gsettings = (...args) => execFileSync("gsettings", args, { env, encoding: "utf8" }).trim();
  check(gsettings("get", "org.gnome.system.proxy", "mode") === "'manual'" && gsettings("get", "org.gnome.system.proxy.http", "port") === String(mixed),
    `GNOME's proxy settings: manual on the mixed port (${gsettings("get", "org.gnome.system.proxy", "mode")})`);

  // PAC mode: the OS gets the embedded server's PAC address, which serves the live mixed port.
  const embedded = Number(await invoke("get_embedded_server_port"));
  const pacUrl = `http://127.0.0.1:${embedded}/commands/pac`;
  // The dialog fills its form from the settings the page holds, which it reads again after the
  // switch's patch has been answered: under load that can come after the OS proxy is on.
  await until("the page's settings with the system proxy on", () => pageZelto?.enable_system_proxy === true);
  await page.getByRole("button", { name: "Routes applications that follow the system proxy settings through the proxy", exact: true }).click();
  await dialog("sysproxy-dialog").waitFor();
  await dialog("sysproxy-dialog").getByRole("checkbox", { name: "use-pac" }).click();
  await until("the PAC address shown", async () => (await page.textContent("[data-testid=sysproxy-pac-url]")) === pacUrl).catch(() => null);
  check((await page.textContent("[data-testid=sysproxy-pac-url]")) === pacUrl, `the dialog shows the PAC address ${pacUrl}`);
  await shot("sysproxy");
  await dialog("sysproxy-dialog").getByRole("button", { name: "Save", exact: true }).click();
  await until("the OS on PAC", async () => (await invoke("get_auto_proxy"))?.enable === true).catch(() => null);
  const auto = await invoke("get_auto_proxy");
  check(auto?.enable === true && auto.url === pacUrl, `the OS proxy reads the PAC address (${JSON.stringify(auto)})`);
  // The program turns the OS proxy over before it saves the settings file, so the file may lag the OS.
  await until("the PAC script stored", () => /%mixed-port%/.test(readYaml("zelto.yaml").pac_file_content ?? "")).catch(() => null);
  check(/%mixed-port%/.test(readYaml("zelto.yaml").pac_file_content ?? ""), "the stored PAC script keeps %mixed-port%");
  const pacText = async () => (await fetch(pacUrl)).text();
  const served = await pacText();
  check(served.includes(`PROXY 127.0.0.1:${mixed}`), `the served script carries the mixed port (${served.trim()})`);
  await until("the row active in PAC mode", async () => (await page.getAttribute("[data-testid=row-system-proxy]", "data-active")) === "true")
    .catch(() => null);
  check((await page.getAttribute("[data-testid=row-system-proxy]", "data-active")) === "true", "the row stays active in PAC mode");
  check(gsettings("get", "org.gnome.system.proxy", "mode") === "'auto'" && gsettings("get", "org.gnome.system.proxy", "autoconfig-url") === `'${pacUrl}'`,
    "GNOME's proxy settings: auto with the PAC address");
  // The guard on, every second: a mode changed in the desktop's settings is put back.
  await invoke("patch_zelto_config", { payload: { enable_proxy_guard: true, proxy_guard_duration: 1 } });
  gsettings("set", "org.gnome.system.proxy", "mode", "none");
  await until("the guard put PAC back", async () => gsettings("get", "org.gnome.system.proxy", "mode") === "'auto'").catch(() => null);
  check(gsettings("get", "org.gnome.system.proxy", "mode") === "'auto'", "a mode changed from outside is put back by the guard");

  // --- ports ----------------------------------------------------------------------------------
  const held = await holdPort();
  await page.click("[aria-label=port-config]");
  await dialog("ports-dialog").waitFor();
  await page.fill("[aria-label=mixed-port]", String(held.port));
  await dialog("ports-dialog").getByRole("button", { name: "Save", exact: true }).click();
  check(await notice(`Port ${held.port} is already in use`), `a held port ${held.port} is refused by name`);
  check((await dialog("ports-dialog").count()) === 1, "and the ports dialog stays open");
  await held.close();
  const newMixed = await freePort();
  await page.fill("[aria-label=mixed-port]", String(newMixed));
  await shot("ports");
  await dialog("ports-dialog").getByRole("button", { name: "Save", exact: true }).click();
  check(await notice("Ports saved"), "a free port is saved");
  await until("the core on the new port", async () => (await baseConfig()).mixedPort === newMixed && (await accepts(newMixed)))
    .catch(() => null);
  check((await baseConfig()).mixedPort === newMixed && (await accepts(newMixed)), `the stand-in core listens on the saved port ${newMixed}`);
  await until("the served script", async () => (await pacText()).includes(`PROXY 127.0.0.1:${newMixed}`)).catch(() => null);
  check((await pacText()).includes(`PROXY 127.0.0.1:${newMixed}`), "the served PAC script follows the changed port");
  await until("the row", async () => (await page.inputValue("[aria-label=port-config]")) === String(newMixed)).catch(() => null);
  check((await page.inputValue("[aria-label=port-config]")) === String(newMixed), "the port row shows the new port");

  // --- tunnels: a held port keeps the form filled --------------------------------------------
  const heldTunnel = await holdPort();
  await page.getByText("Tunnel Management", { exact: true }).click();
  await dialog("tunnels-dialog").waitFor();
  const fill = async (label, value) => dialog("tunnels-dialog").locator(`[aria-label=${label}]`).fill(value);
  await fill("localAddr", "127.0.0.1");
  await fill("localPort", String(heldTunnel.port));
  await fill("targetAddr", "dns.example");
  await fill("targetPort", "53");
  await dialog("tunnels-dialog").getByRole("button", { name: "Add", exact: true }).click();
  check(await notice(`Port ${heldTunnel.port} is already in use`), "the tunnel's held port is refused by name");
  check((await dialog("tunnels-dialog").locator("[aria-label=localPort]").inputValue()) === String(heldTunnel.port) &&
    (await dialog("tunnels-dialog").locator("[aria-label=targetAddr]").inputValue()) === "dns.example", "and the form stays filled");
  await shot("tunnels");
  await closeDialog("tunnels-dialog");
  await heldTunnel.close();

  // --- the core dialog: Alpha restarts the core under its own name ------------------------------
  const releaseVersion = await page.textContent("[data-testid=core-version]");
  await page.getByRole("button", { name: "Clash Core", exact: true }).click();
  await dialog("core-dialog").waitFor();
  await page.click("[data-testid=core-zelto-mihomo-alpha]");
  await until("alpha in zelto.yaml", () => readYaml("zelto.yaml").clash_core === "zelto-mihomo-alpha").catch(() => null);
  await until("the alpha version", async () => (await page.textContent("[data-testid=core-version]")) !== releaseVersion).catch(() => null);
  const alphaVersion = await page.textContent("[data-testid=core-version]");
  const cores = coresOf(started.child.pid);
  check(readYaml("zelto.yaml").clash_core === "zelto-mihomo-alpha" && cores.length === 1 && cores[0].name === "zelto-mihomo-alpha",
    `choosing Alpha runs zelto-mihomo-alpha (${JSON.stringify(cores)})`);
  check(alphaVersion !== releaseVersion && /alpha/.test(alphaVersion ?? ""), `the version row changes (${releaseVersion} → ${alphaVersion})`);
  await shot("core");
  await closeDialog("core-dialog", "Close");

  // --- DNS Overwrite with a profile of its own DNS policy ------------------------------------------
  const profile = "proxies: []\nrules: [\"MATCH,DIRECT\"]\ndns:\n  enable: true\n  nameserver-policy:\n    \"+.corp.example\": [\"10.0.0.53\"]\n";
  await invoke("create_profile", { item: { type: "local", name: "own dns" }, fileData: profile });
  const listed = await invoke("get_profiles");
  const uid = listed.items.find((i) => i.name === "own dns")?.uid;
  await invoke("patch_profiles_config", { profiles: { current: uid } });
  await until("the profile current", async () => !(await dnsSwitch.isDisabled())).catch(() => null);
  check(!(await dnsSwitch.isDisabled()), "with a current profile the switch is enabled");
  await dnsSwitch.click();
  check(await page.getByText("Enable DNS Overwrite?").waitFor().then(() => true, () => false),
    "a profile with its own nameserver-policy opens Enable DNS Overwrite?");
  await shot("dns-protection");
  await page.getByRole("button", { name: "Keep disabled", exact: true }).click();
  await until("the prompt gone", async () => (await page.getByText("Enable DNS Overwrite?").count()) === 0);
  check(!(await dnsSwitch.isChecked()), "Keep disabled stays off");
  const dnsBefore = JSON.stringify((await invoke("get_runtime_config"))?.dns ?? null);
  await dnsSwitch.click();
  await page.getByRole("button", { name: "Enable anyway", exact: true }).click();
  await until("the override on", async () => dnsSwitch.isChecked()).catch(() => null);
  const override = readYaml("dns_config.yaml").dns ?? {};
  const runtimeDns = (await invoke("get_runtime_config"))?.dns ?? {};
  check((await dnsSwitch.isChecked()) && !dnsBefore.includes('"listen"') && typeof override.listen === "string" && runtimeDns.listen === override.listen,
    `Enable anyway puts the override into the runtime configuration (${JSON.stringify(runtimeDns).slice(0, 120)})`);

  // --- the DNS dialog --------------------------------------------------------------------------
  rmSync(join(home, "dns_config.yaml"), { force: true });
  await page.getByRole("button", { name: "DNS Overwrite", exact: true }).click();
  await dialog("dns-dialog").waitFor();
  await until("the defaults", async () => (await page.inputValue("[aria-label=dns-listen]")) === ":53").catch(() => null);
  check((await page.inputValue("[aria-label=dns-listen]")) === ":53", "with dns_config.yaml removed the dialog opens the defaults");
  await shot("dns");
  await dialog("dns-dialog").getByRole("button", { name: "Save", exact: true }).click();
  check(await notice("DNS settings saved"), "Save of the defaults succeeds");
  const written = readYaml("dns_config.yaml");
  check(written.dns?.listen === ":53" && written.dns?.["enhanced-mode"] === "fake-ip" && Array.isArray(written.dns?.["fake-ip-filter"]) &&
    written.dns?.["fallback-filter"]?.["geoip-code"] === "CN" && "hosts" in written, "the whole default document is written");

  // A document the core refuses: a key the form does not know is kept, saved and checked; the
  // notice carries the msg of the core's error line and the dialog stays open.
  writeFileSync(join(home, "dns_config.yaml"), `${readText("dns_config.yaml")}mode: refused-by-core\n`);
  await page.getByRole("button", { name: "DNS Overwrite", exact: true }).click();
  await dialog("dns-dialog").waitFor();
  await sleep(500);
  await dialog("dns-dialog").getByRole("button", { name: "Save", exact: true }).click();
  check(await notice("DNS configuration error: dns: the stand-in refuses this document"),
    "a failing check shows DNS configuration error: with the msg");
  check((await dialog("dns-dialog").count()) === 1, "and keeps the dialog open");
  check(readYaml("dns_config.yaml").mode === "refused-by-core", "the unknown key was kept and saved");
  await shot("dns-error");
  await closeDialog("dns-dialog");
  writeFileSync(join(home, "dns_config.yaml"), YAML.stringify(written));

  // --- TUN: the privilege prompt installs the service ---------------------------------------------
  await sw("Tun Mode").click();
  const prompt = page.locator("[role=dialog]").filter({ hasText: "Install service" });
  const prompted = await prompt.first().waitFor().then(() => true, () => false);
  // The modal prompt hides the page from the accessibility tree: the switch is read as an input.
  check(prompted && !(await page.locator("input[aria-label='Tun Mode']").isChecked()),
    "TUN on without the service springs back and opens the privilege prompt");
  await shot("tun-prompt");
  await prompt.first().getByRole("button", { name: "Install service", exact: true }).click();
  check(await notice("The service is installed and your change has been applied"), "confirming installs the service");
  const record = JSON.parse(readFileSync(join(env.TOLVANE_SERVICE_MANAGER_DIR, "clash_zelto_service.json"), "utf8"));
  servicePid = record.pid || null;
  check((await runMode()) === "Service", "the core runs in Service mode");
  // In Service mode too the desktop's settings say what the page says: the program writes them itself.
  await until("the PAC setting in Service mode", async () => (await invoke("get_auto_proxy"))?.enable === true).catch(() => null);
  const serviceAuto = await invoke("get_auto_proxy");
  check(serviceAuto?.enable === true && gsettings("get", "org.gnome.system.proxy", "mode") === "'auto'" &&
    gsettings("get", "org.gnome.system.proxy", "autoconfig-url") === `'${serviceAuto.url}'`,
    `in Service mode GNOME's settings match the page (${JSON.stringify(serviceAuto)})`);
  await until("TUN saved", () => readYaml("zelto.yaml").enable_tun_mode === true).catch(() => null);
  check(readYaml("zelto.yaml").enable_tun_mode === true, "enable_tun_mode is saved");
  await until("the TUN row active", async () => (await page.getAttribute("[data-testid=row-tun]", "data-active")) === "true")
    .catch(() => null);
  check((await page.getAttribute("[data-testid=row-tun]", "data-active")) === "true", "the TUN row turns active");
  await shot();

  check(errors.length === 0, `no page errors ${errors.join("; ")}`);
} catch (e) {
  check(false, `${e?.stack ?? e}\n--- program output ---\n${out.slice(-3000)}`);
  for (const p of context.pages()) await p.screenshot({ path: join(outDir, "settings-program-failure.png") }).catch(() => {});
} finally {
  writeFileSync(join(outDir, "settings-program-output.log"), out);
  await closeChromium();
  started?.child.kill("SIGTERM");
  await Promise.race([started?.ended, sleep(10000)]);
  // The installed service runs in a session of its own; it ends with this check, also when the
  // check failed before it read the service's record.
  try {
    servicePid ??= JSON.parse(readFileSync(join(env.TOLVANE_SERVICE_MANAGER_DIR, "clash_zelto_service.json"), "utf8")).pid || null;
  } catch {}
  if (servicePid) {
    try {
      process.kill(servicePid, "SIGTERM");
    } catch {}
  }
}
// --- no desktop settings ----------------------------------------------------------------------
// GIO's memory backend keeps nothing for any other program, and dconf without its session bus drops
// every write: turning the system proxy on answers the desktop's cause and what to do, which the page
// shows as a failure, the switch springs back, nothing is stored, and at no moment does the settings
// row or the home page's network card say the proxy is on.
for (const bareDesktop of [
  { name: "memory", cause: "GSettings has no backend that keeps settings", env: { GSETTINGS_BACKEND: "memory" } },
  { name: "no-bus", cause: "GNOME's proxy settings did not take the change", env: { GSETTINGS_BACKEND: null, DBUS_SESSION_BUS_ADDRESS: null } },
]) {
  const bare = privateProgramHome(`tolvane-settings-nodesktop-${bareDesktop.name}-`, "language: en\n", { mixedPort: await freeMixedPort() });
  for (const [name, value] of Object.entries(bareDesktop.env)) {
    if (value === null) delete bare.env[name];
    else bare.env[name] = value;
  }
  // dconf looks for the session bus in the runtime folder too: an empty one of the check's own.
  bare.env.XDG_RUNTIME_DIR = mkdtempSync(join(bare.tmp, "xdg-run-"));
  const readBare = () => YAML.parse(existsSync(join(bare.home, "zelto.yaml")) ? readFileSync(join(bare.home, "zelto.yaml"), "utf8") : "{}") ?? {};
  let run = null;
  let runOut = "";
  const browser = await launchChromium();
  try {
    run = await startHeadlessProgram(builtProgram, bare.env, bare.children);
    run.child.stdout.on("data", (d) => (runOut += d));
    run.child.stderr.on("data", (d) => (runOut += d));
    // Every moment the page says the proxy is on, on whichever page it is, recorded as it happens.
    await browser.context.addInitScript(() => {
      window.__saidOn = [];
      const look = () => {
        const row = document.querySelector("[data-testid=row-system-proxy]");
        if (row?.getAttribute("data-active") === "true") window.__saidOn.push("the settings row");
        const status = document.querySelector("[data-testid=network-status]")?.textContent ?? "";
        if (status.includes("System Proxy Enabled")) window.__saidOn.push(`the network card: ${status}`);
      };
      new MutationObserver(look).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    });
    const { page, errors, calls } = await watchedPage(browser.context);
    const at = (path) => {
      const target = new URL(run.url);
      target.pathname = path;
      return target.toString();
    };
    const barePage = async (path, selector) => {
      await page.goto(at(path));
      await page.waitForSelector(selector);
    };
    const saidOn = () => page.evaluate(() => window.__saidOn);
    await barePage("/settings", "[data-testid=settings-page]");
    await until("the core running", async () => (await page.textContent("[data-testid=core-version]"))?.includes("Mihomo"));
    const toggle = page.getByRole("checkbox", { name: "System Proxy", exact: true });
    await toggle.click();
    const shown = await page.waitForSelector(".notice-manager >> text=failed to set proxy for this environment")
      .then((n) => n.textContent(), () => null);
    // Nothing was applied, so the notice says only that (not a partly applied proxy turned off), in
    // the desktop's terms.
    check(shown !== null && shown.includes(bareDesktop.cause) && shown.includes("GSETTINGS_BACKEND=keyfile") &&
      !shown.includes("partly") && !shown.includes("Windows"),
      `${bareDesktop.name}: turning the proxy on shows the desktop's cause and what to do (${shown})`);
    await page.screenshot({ path: join(outDir, `settings-program-no-desktop-${bareDesktop.name}.png`) });
    await until("the switch back off", async () => !(await toggle.isChecked())).catch(() => null);
    check(!(await toggle.isChecked()) && readBare().enable_system_proxy !== true, `${bareDesktop.name}: the switch springs back and nothing is stored`);
    const os = await page.evaluate(() => window.__TOLVANE_BRIDGE__.invoke("get_sys_proxy"));
    check(os?.enable !== true, `${bareDesktop.name}: the OS proxy reads off (${JSON.stringify(os)})`);
    const onSettings = await saidOn();
    check(onSettings.length === 0, `${bareDesktop.name}: the settings page never said the proxy is on (${onSettings.join("; ")})`);
    await barePage("/", "[data-testid=network-status]");
    // The card reads the proxy state over the bridge and shows it in the frames after the answer.
    await until("the network card's state", async () => /System Proxy (Enabled|Disabled)/.test(await page.textContent("[data-testid=network-status]")))
      .catch(() => null);
    await callsSettled(page, calls);
    const status = await page.textContent("[data-testid=network-status]");
    const onHome = await saidOn();
    check(status.includes("System Proxy Disabled") && onHome.length === 0,
      `${bareDesktop.name}: the home page's network card says off (${status}; ${onHome.join("; ")})`);
    check(errors.length === 0, `${bareDesktop.name}: no page errors without desktop settings ${errors.join("; ")}`);
  } catch (e) {
    check(false, `no desktop settings (${bareDesktop.name}): ${e?.stack ?? e}\n--- program output ---\n${runOut.slice(-3000)}`);
  } finally {
    writeFileSync(join(outDir, `settings-program-no-desktop-${bareDesktop.name}-output.log`), runOut);
    await browser.close();
    run?.child.kill("SIGTERM");
    await Promise.race([run?.ended, sleep(10000)]);
  }
}

finish();

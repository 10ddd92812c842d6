// The settings page and its dialogs in Debian's headless Chromium. The settings, DNS, port,
// system-proxy and service commands answer from a model in this script, so that every state a
// dialog shows is reached at once (settings-program.mjs drives the same page against the program);
// the stand-in core runs as a process and answers the core version and configuration.
// Saves screenshots of the page (light and dark) and of every dialog.
// Usage: node settings-page.mjs DIST_DIR CORE_PROGRAM OUT_DIR
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { checks } from "./checks.mjs";
import { launchChromium } from "./chromium.mjs";
import { serveDist } from "./serve-dist.mjs";
import { QUIET_START, backendSettled, exposeBackend, installBridge } from "./standin-bridge.mjs";
import { coreClient, sleep, startStandin, until } from "./standin-core.mjs";

const [dist, coreProgram, outDir] = process.argv.slice(2);
if (!dist || !coreProgram || !outDir) {
  console.error("usage: settings-page.mjs DIST_DIR CORE_PROGRAM OUT_DIR");
  process.exit(2);
}
const { check, finish } = checks("settings page");

const home = mkdtempSync(join(tmpdir(), "tolvane-settings-"));
const SECRET = "settings-page-secret";
writeFileSync(join(home, "config.yaml"), `mixed-port: 0\nexternal-controller: 127.0.0.1:0\nsecret: ${SECRET}\nmode: rule\nproxies: []\nrules: ["MATCH,DIRECT"]\n`);
const core = startStandin(coreProgram, { home, config: join(home, "config.yaml") });
process.on("exit", () => {
  core.child.kill("SIGKILL");
  rmSync(home, { recursive: true, force: true });
});
const corePort = await core.port;
const coreApi = coreClient(corePort, SECRET);

// --- the back end's model ---
const running = (over = {}) => ({ mode: "Sidecar", service: "notInstalled", serviceUnavailableReason: null, pendingAction: null, sidecarAllowed: true,
  isAdmin: false, opInFlight: false, serviceUsable: false, tunCapable: false, serviceNeedsAttention: false, ...over });
const backend = {
  zelto: { language: "en", theme_mode: "light", menu_order: [], notice_position: "top-right", traffic_graph: false, zelto_mixed_port: 7897 },
  runtime: { "mixed-port": 7897, "log-level": "warn", "allow-lan": false, tun: { stack: "lwip" } },
  runState: running(),
  dns: null,
  dnsCheck: { status: "valid" },
  // While set, core patches wait for it: a check holds one patch open across its clicks.
  patchGate: null,
  calls: [],
};
const ANSWERS = {
  get_zelto_config: () => backend.zelto,
  patch_zelto_config: ({ payload }) => void Object.assign(backend.zelto, payload),
  get_runtime_config: () => backend.runtime,
  patch_clash_config: async ({ payload }) => {
    if (backend.patchGate) await backend.patchGate.promise;
    Object.assign(backend.runtime, payload);
  },
  get_runtime_state: () => backend.runState,
  get_pending_failures: () => [],
  get_sidecar_failure: () => ({ revision: 0, detail: null }),
  get_profiles: () => ({ current: "p1", items: [{ uid: "p1", type: "local", name: "Local one", option: {} }] }),
  get_clash_info: () => ({ mixed_port: 7897, socks_port: 7898, port: 7899, server: `127.0.0.1:${corePort}`, secret: SECRET }),
  get_sys_proxy: () => ({ enable: false, server: "", bypass: "" }),
  get_auto_proxy: () => ({ enable: false, url: "" }),
  get_embedded_server_port: () => 33331,
  get_system_hostname: () => "desk",
  get_network_interfaces_info: () => [{ name: "eth0", addr: [{ V4: { ip: "192.168.1.20" } }, { V6: { ip: "fe80::20" } }], mac_addr: "02:00:00:00:00:20" }],
  get_proxy_view: () => ({ schemaVersion: 1, groups: [], global: null, direct: null, records: {} }),
  set_dns_override: ({ enabled, confirmation }) => {
    if (enabled && confirmation === undefined) return { status: "confirmation_required", source: "profile" };
    backend.zelto.profile_dns_settings = { p1: { enabled } };
    if (enabled) backend.runtime.dns = { enable: true, listen: ":53" };
    return { status: "applied" };
  },
  get_dns_config_content: () => backend.dns,
  save_dns_config: ({ dnsConfig }) => void (backend.dns = JSON.stringify(dnsConfig)),
  validate_dns_config: () => backend.dnsCheck,
  install_service: () => {
    backend.runState = running({ service: "running" });
    return { status: "installed" };
  },
  restart_core: () => void (backend.runState = running({ mode: "Service", service: "running", serviceUsable: true, tunCapable: true })),
  "plugin:app|version": () => "2.4.0",
  "plugin:mihomo|get_version": () => coreApi("GET", "/version"),
  "plugin:mihomo|get_base_config": () => ({ mixedPort: 7897, mode: "rule" }),
  "plugin:mihomo|get_rules": () => ({ rules: [] }),
  "plugin:mihomo|get_rule_providers": () => ({ providers: {} }),
  ...QUIET_START,
};

const { base, server } = await serveDist(dist);
const { context, close: closeChromium } = await launchChromium();
const shot = (page, name) => page.screenshot({ path: join(outDir, `settings-${name}.png`) });
try {
  const errors = [];
  await exposeBackend(context, ANSWERS, (command, args) => backend.calls.push({ command, args }));
  await context.addInitScript(installBridge, { port: corePort, secret: SECRET });
  const page = await context.newPage();
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.setViewportSize({ width: 1300, height: 900 });
  await page.goto(`${base}/settings`);
  await page.waitForSelector("[data-testid=settings-page]");
  const titles = await page.$$eval("[data-testid=settings-page] .MuiListSubheader-root", (els) => els.map((e) => e.textContent));
  check(JSON.stringify(titles) === JSON.stringify(["System Setting", "Runtime Setting", "Basic Setting", "Advanced Setting"]), `four sections ${titles}`);
  const sw = (label) => page.getByRole("checkbox", { name: label, exact: true });
  const notice = (text) => page.waitForSelector(`.notice-manager >> text=${text}`).then(() => true, () => false);
  const dialog = (id) => page.locator(`[role=dialog]:has([data-testid=${id}])`);
  const closeDialog = async (id, name = "Cancel") => {
    await dialog(id).getByRole("button", { name, exact: true }).click();
    await until(`${id} closed`, async () => (await dialog(id).count()) === 0);
  };

  // Values as stored.
  check((await page.inputValue("[aria-label=port-config]")) === "7897", "the port row shows the effective mixed port");
  await until("the core version", async () => (await page.textContent("[data-testid=core-version]")).includes("v1.19.0-standin Mihomo"));
  check(true, "the version row shows the stand-in core's version");
  const level = await page.locator("[role=combobox][aria-label=log-level]").textContent();
  check(level === "Warning", `a stored "warn" shows Warning (${level})`);
  await shot(page, "page-light");

  // Two quick clicks on a core switch end at the first click's value.
  let release;
  backend.patchGate = { promise: new Promise((r) => (release = r)) };
  await sw("allow-lan").click();
  await until("the patch sent", async () => backend.calls.some((c) => c.command === "patch_clash_config"));
  await sw("allow-lan").click();
  release();
  backend.patchGate = null;
  await until("the patch", async () => backend.runtime["allow-lan"] === true);
  await backendSettled(page, backend.calls);
  check((await sw("allow-lan").isChecked()) && backend.calls.filter((c) => c.command === "patch_clash_config").length === 1,
    "a click during the running patch is ignored: one patch, the switch stays on");

  // Choosing "error" sets the logs filter before the core is patched.
  await page.locator("[role=combobox][aria-label=log-level]").click();
  await page.getByRole("option", { name: "Error" }).click();
  await until("the log-level patch", async () => backend.runtime["log-level"] === "error");
  const filter = await page.evaluate(() => JSON.parse(localStorage.getItem("clash-log") ?? "{}").logLevel);
  check(filter === "ERROR", `the logs page's level is ERROR (${filter})`);

  // System proxy while the core is not running springs back.
  backend.runState = running({ mode: "NotRunning" });
  await page.evaluate((state) => window.__emit("zelto://run-state-changed", state), backend.runState);
  await sleep(300);
  await sw("System Proxy").click();
  check(await notice("The core is not running"), "system proxy on without a core shows the core-not-ready notice");
  check(!(await sw("System Proxy").isChecked()) && backend.zelto.enable_system_proxy === undefined, "the switch springs back and nothing is stored");
  backend.runState = running();
  await page.evaluate((state) => window.__emit("zelto://run-state-changed", state), backend.runState);

  // TUN without the service: the privilege prompt installs it and restores the switch.
  await sw("Tun Mode").click();
  const prompt = page.locator("[role=dialog]").filter({ hasText: "TUN" });
  await prompt.first().waitFor();
  await shot(page, "tun-prompt");
  await prompt.first().getByRole("button").last().click();
  await until("TUN restored", async () => backend.zelto.enable_tun_mode === true);
  check(await notice("The service is installed and your change has been applied"), "the prompt installs the service and saves TUN on");
  check(backend.calls.some((c) => c.command === "install_service"), "install_service was called");
  await until("the TUN row active", async () => (await page.getAttribute("[data-testid=row-tun]", "data-active")) === "true");
  check(true, "the TUN row turns active in Service mode");

  // DNS Overwrite with a profile of its own DNS.
  await sw("dns-overwrite").click();
  await page.getByText("Enable DNS Overwrite?").waitFor();
  await shot(page, "dns-protection");
  await page.getByRole("button", { name: "Keep disabled" }).click();
  check(!(await sw("dns-overwrite").isChecked()), "Keep disabled stays off");
  await sw("dns-overwrite").click();
  await page.getByRole("button", { name: "Enable anyway" }).click();
  await until("the override on", async () => sw("dns-overwrite").isChecked());
  check(backend.calls.filter((c) => c.command === "set_dns_override").at(-1).args.confirmation === "profile" && backend.runtime.dns?.enable === true,
    "Enable anyway confirms with the answer's source and the runtime configuration has the DNS");

  // Theme mode: stored at once.
  await page.getByRole("button", { name: "Dark", exact: true }).click();
  await until("dark stored", async () => backend.zelto.theme_mode === "dark");
  check(true, "a click on Dark stores the theme mode at once");
  await sleep(400);
  await shot(page, "page-dark");

  // Every dialog opens, and is looked at.
  await page.click("[aria-label=port-config]");
  await dialog("ports-dialog").waitFor();
  await shot(page, "dialog-ports");
  await closeDialog("ports-dialog");

  await page.getByText("External", { exact: true }).click();
  await dialog("controller-dialog").waitFor();
  await dialog("controller-dialog").getByRole("checkbox", { name: "controller-enable" }).click();
  await page.fill("[aria-label=controller-secret]", "");
  await dialog("controller-dialog").getByRole("button", { name: "Save" }).click();
  check(await notice("The secret is required"), "switching the controller on with a blank secret is refused");
  check(backend.zelto.enable_external_controller === undefined, "and nothing is stored");
  await shot(page, "dialog-controller");
  await closeDialog("controller-dialog");

  await page.getByRole("button", { name: "Cross-origin settings", exact: true }).click();
  await dialog("cors-dialog").waitFor();
  await shot(page, "dialog-cors");
  await closeDialog("cors-dialog");

  await page.getByText("Web UI", { exact: true }).click();
  await dialog("web-ui-dialog").waitFor();
  await shot(page, "dialog-web-ui");
  await closeDialog("web-ui-dialog", "Close");

  await page.getByRole("button", { name: "Clash Core", exact: true }).click();
  await dialog("core-dialog").waitFor();
  await shot(page, "dialog-core");
  await closeDialog("core-dialog", "Close");

  await page.getByRole("button", { name: "Network interfaces", exact: true }).click();
  await dialog("network-interface-dialog").waitFor();
  check((await dialog("network-interface-dialog").textContent()).includes("192.168.1.20"), "the interface dialog lists the addresses");
  await shot(page, "dialog-network");
  await closeDialog("network-interface-dialog", "Close");

  await page.getByText("Tunnel Management", { exact: true }).click();
  await dialog("tunnels-dialog").waitFor();
  await shot(page, "dialog-tunnels");
  await closeDialog("tunnels-dialog");

  await page.getByRole("button", { name: "Routes applications that follow the system proxy settings through the proxy", exact: true }).click();
  await dialog("sysproxy-dialog").waitFor();
  await shot(page, "dialog-sysproxy");
  await closeDialog("sysproxy-dialog");

  await page.getByRole("button", { name: "Routes all traffic through a virtual network adapter", exact: true }).click();
  await dialog("tun-dialog").waitFor();
  const pressed = await dialog("tun-dialog").locator("button.MuiButton-contained").allTextContents();
  check(!pressed.some((t) => ["System", "gVisor", "Mixed", "Mips"].includes(t)), `a stored lwip stack presses none of the four (${pressed})`);
  await shot(page, "dialog-tun");
  await closeDialog("tun-dialog");

  // The DNS dialog with no stored document: the defaults, Save writes the whole document.
  await page.getByRole("button", { name: "DNS Overwrite", exact: true }).click();
  await dialog("dns-dialog").waitFor();
  check((await page.inputValue("[aria-label=dns-listen]")) === ":53", "no DNS document opens the defaults");
  await shot(page, "dialog-dns");
  await dialog("dns-dialog").getByRole("button", { name: "Advanced" }).click();
  await page.waitForSelector("[data-testid=dns-yaml] .monaco-editor .view-line");
  await sleep(500);
  await shot(page, "dialog-dns-yaml");
  await dialog("dns-dialog").getByRole("button", { name: "Visual" }).click();
  backend.dnsCheck = { status: "invalid", message: 'level=info msg="start"\nlevel=error msg="dns: bad listen"' };
  await dialog("dns-dialog").getByRole("button", { name: "Save" }).click();
  check(await notice("DNS configuration error: dns: bad listen"), "a failing check shows the core's message");
  check((await dialog("dns-dialog").count()) === 1, "and keeps the dialog open");
  const saved = JSON.parse(backend.dns ?? "{}");
  check(saved.dns?.listen === ":53" && Array.isArray(saved.dns?.["fake-ip-filter"]) && "hosts" in saved, "the whole default document was saved");
  backend.dnsCheck = { status: "valid" };
  await dialog("dns-dialog").getByRole("button", { name: "Save" }).click();
  check(await notice("DNS settings saved"), "a valid document is saved and applied");

  check(errors.length === 0, `no page errors ${errors.join("; ")}`);
} catch (e) {
  check(false, String(e?.stack ?? e));
  for (const p of context.pages()) await p.screenshot({ path: join(outDir, "settings-page-failure.png") }).catch(() => {});
} finally {
  await closeChromium();
  server.close();
  core.child.kill("SIGTERM");
  await core.ended;
  rmSync(home, { recursive: true, force: true });
}
finish();

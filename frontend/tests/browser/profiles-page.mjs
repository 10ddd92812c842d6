// The profiles page and its editors in Debian's headless Chromium. The program does not serve the
// profile commands yet, so the profiles, their files and the runtime configuration answer from a
// model in this script; the stand-in core runs as a process for the page's live streams. The code
// editor is the real one: its library and language workers load from the built assets.
// Saves screenshots of what it opens.
// Usage: node profiles-page.mjs DIST_DIR CORE_PROGRAM OUT_DIR
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { checks } from "./checks.mjs";
import { launchChromium } from "./chromium.mjs";
import { serveDist } from "./serve-dist.mjs";
import { exposeBackend, installBridge } from "./standin-bridge.mjs";
import { sleep, startStandin, until } from "./standin-core.mjs";

const [dist, coreProgram, outDir] = process.argv.slice(2);
if (!dist || !coreProgram || !outDir) {
  console.error("usage: profiles-page.mjs DIST_DIR CORE_PROGRAM OUT_DIR");
  process.exit(2);
}
const { check, finish } = checks("profiles page");

const home = mkdtempSync(join(tmpdir(), "tolvane-profiles-"));
const SECRET = "profiles-page-secret";
writeFileSync(join(home, "config.yaml"), `mixed-port: 0\nexternal-controller: 127.0.0.1:0\nsecret: ${SECRET}\nmode: rule\nproxies: []\nrules: ["MATCH,DIRECT"]\n`);
const core = startStandin(coreProgram, { home, config: join(home, "config.yaml") });
process.on("exit", () => {
  core.child.kill("SIGKILL");
  rmSync(home, { recursive: true, force: true });
});
const corePort = await core.port;

// --- the back end's model ---
const backend = {
  zelto: { language: "en", theme_mode: "light", menu_order: [], notice_position: "top-right", traffic_graph: false },
  profiles: { current: "p1", items: [{ uid: "p1", type: "local", name: "Local one", option: {} }] },
  // A known key of the wrong type, then a key the schema does not know.
  runtimeYaml: "mixed-port: not-a-port\nsome-unknown-key: 1\n",
  calls: [],
};
const ANSWERS = {
  get_zelto_config: () => backend.zelto,
  patch_zelto_config: ({ payload }) => void Object.assign(backend.zelto, payload),
  get_runtime_state: () => ({ mode: "Sidecar", service: "unavailable", serviceUnavailableReason: null, pendingAction: null, sidecarAllowed: true,
    isAdmin: false, opInFlight: false, serviceUsable: false, tunCapable: false, serviceNeedsAttention: false }),
  get_pending_failures: () => [],
  get_sidecar_failure: () => ({ revision: 0, detail: null }),
  get_profiles: () => backend.profiles,
  get_runtime_yaml: () => backend.runtimeYaml,
  get_runtime_logs: () => ({}),
  get_clash_info: () => ({ mixed_port: 7897, socks_port: 0, port: 0, server: `127.0.0.1:${corePort}`, secret: SECRET }),
  take_discarded_keys_notice: () => null,
  take_dns_override_notice: () => false,
  take_service_repair_notice: () => false,
  take_service_owner_notice: () => null,
  take_service_fallback_notice: () => null,
  get_core_startup_error: () => null,
  "plugin:window|is_visible": () => true,
  "plugin:window|is_minimized": () => false,
  "plugin:window|is_maximized": () => false,
  "plugin:window|is_decorated": () => false,
  "plugin:window|theme": () => "light",
};

const { base, server } = await serveDist(dist);
const { context, close: closeChromium } = await launchChromium();
try {
  const errors = [];
  await exposeBackend(context, ANSWERS, (command, args) => backend.calls.push({ command, args }));
  await context.addInitScript(installBridge, { port: corePort, secret: SECRET });
  const open = async (path, width = 1200) => {
    const page = await context.newPage();
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.setViewportSize({ width, height: 800 });
    await page.goto(`${base}${path}`);
    return page;
  };
  const dialogButtons = (page) => page.$$eval("[role=dialog] button", (els) => els.map((e) => e.getAttribute("aria-label") ?? e.textContent.trim()));
  // The error marks of the editor's lines: the line numbers the squiggles sit on.
  const markedLines = (page) =>
    page.evaluate(() => {
      const editor = document.querySelector("[role=dialog] .monaco-editor");
      const lineHeight = Number.parseFloat(getComputedStyle(editor.querySelector(".view-line")).height);
      return [...editor.querySelectorAll(".squiggly-error, .squiggly-warning")].map((e) => Math.round((Number.parseFloat(e.parentElement.style.top) - 33) / lineHeight) + 1);
    });

  // --- the runtime configuration: read-only, schema marks, no editing actions ---
  const page = await open("/profile");
  await page.getByRole("button", { name: "View runtime configuration" }).click();
  await page.waitForSelector("[role=dialog] .monaco-editor .view-line", { timeout: 30000 });
  const buttons = await dialogButtons(page);
  check(JSON.stringify(buttons) === JSON.stringify(["Maximize", "Close"]), `the runtime view offers only Maximize and Close (${buttons})`);
  check((await page.textContent("[role=dialog] h2")).includes("Read only"), "the runtime view's title carries the read-only chip");
  await until("the schema's mark", async () => (await markedLines(page)).length > 0, 20000);
  await sleep(500);
  const marks = await markedLines(page);
  check(JSON.stringify([...new Set(marks)]) === "[1]", `the wrong-typed known key is marked and the unknown key is not (lines ${marks})`);
  await page.click("[role=dialog] .monaco-editor .view-line");
  await page.keyboard.type("x");
  await page.waitForSelector("text=Cannot edit in read-only editor", { timeout: 5000 });
  check(true, "typing in the runtime view shows \"Cannot edit in read-only editor\"");
  await page.screenshot({ path: join(outDir, "profiles-runtime-config.png") });
  await page.getByRole("button", { name: "Close" }).click();
  await until("the closed dialog", async () => !(await page.$("[role=dialog]")));
  await page.close();

  check(errors.length === 0, `no page errors ${errors.join("; ")}`);
} catch (e) {
  check(false, String(e?.stack ?? e));
  for (const p of context.pages()) await p.screenshot({ path: join(outDir, "profiles-page-failure.png") }).catch(() => {});
} finally {
  await closeChromium();
  server.close();
  core.child.kill("SIGTERM");
  await core.ended;
  rmSync(home, { recursive: true, force: true });
}
finish();

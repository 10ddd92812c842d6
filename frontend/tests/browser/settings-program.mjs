// The settings page against the real back end: the program in its headless shell in a temporary
// home, with its own Sidecar (the stand-in core beside it) and its own core-execution lock, process
// list and service manager folders. The page changes a setting (the theme mode, through
// patch_zelto_config) and a base core setting (allow-lan, through patch_clash_config); each is read
// back from "zelto.yaml" and "config.yaml" as the program writes them.
// Saves OUT_DIR/settings-program.png.
// Usage: node settings-program.mjs PROGRAM OUT_DIR
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import YAML from "yaml";
import { checks } from "./checks.mjs";
import { launchChromium } from "./chromium.mjs";
import { privateProgramHome, startHeadlessProgram } from "./program-process.mjs";
import { until } from "./standin-core.mjs";

const [program, outDir] = process.argv.slice(2);
if (!program || !outDir) {
  console.error("usage: settings-program.mjs PROGRAM OUT_DIR");
  process.exit(2);
}
const { check, finish } = checks("settings page against the program");

const { home, env, children } = privateProgramHome("tolvane-settings-program-", "language: en\ntheme_mode: light\n");
const readYaml = (name) => (existsSync(join(home, name)) ? YAML.parse(readFileSync(join(home, name), "utf8")) ?? {} : {});

let child = null;
let url = "";
let out = "";
const { context, close: closeChromium } = await launchChromium();
try {
  ({ child, url } = await startHeadlessProgram(program, env, children));
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (out += d));
  const page = context.pages()[0] ?? (await context.newPage());
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.setViewportSize({ width: 1300, height: 900 });
  const calls = [];
  page.on("websocket", (ws) =>
    ws.on("framesent", (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (m.kind === "invoke") calls.push(m.command);
      } catch {}
    }),
  );
  const target = new URL(url);
  target.pathname = "/settings";
  await page.goto(target.toString());
  await page.waitForSelector("[data-testid=settings-page]", { timeout: 30000 });
  const sw = (label) => page.getByRole("checkbox", { name: label, exact: true });

  // The start-up's configuration work holds the update lock until the core runs, and a settings
  // change made meanwhile is refused as busy; the page shows the core's version once it runs.
  await until("the core running", async () => (await page.textContent("[data-testid=core-version]"))?.includes("Mihomo"), 60000);

  // A setting: the theme mode, stored by the program in "zelto.yaml".
  await page.getByRole("button", { name: "Dark", exact: true }).click();
  await until("dark in zelto.yaml", () => readYaml("zelto.yaml").theme_mode === "dark", 20000);
  check(calls.includes("patch_zelto_config"), "the page stored the theme mode through patch_zelto_config");

  // A base core setting: allow-lan, through the patch transaction, in "config.yaml".
  await sw("allow-lan").click();
  await until("allow-lan in config.yaml", () => readYaml("config.yaml")["allow-lan"] === true, 30000);
  check(calls.includes("patch_clash_config"), "the page changed allow-lan through patch_clash_config");
  await until("the switch on", async () => sw("allow-lan").isChecked(), 10000);
  check(await sw("allow-lan").isChecked(), "the switch shows the stored value");

  await page.waitForTimeout(300);
  await page.screenshot({ path: join(outDir, "settings-program.png") });
  check(errors.length === 0, `no page errors ${errors.join("; ")}`);
} catch (e) {
  check(false, `${e?.stack ?? e}\n--- program output ---\n${out.slice(-3000)}`);
} finally {
  await closeChromium();
  child?.kill("SIGTERM");
}
finish();

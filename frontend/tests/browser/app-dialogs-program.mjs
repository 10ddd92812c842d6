// The application dialogs against the real back end, in two runs of the program in its headless
// shell. The first (English, with the test switch to answer its file dialogs): a latency timeout of
// 40000 is refused by the back end and the miscellaneous dialog stays open with the failure; hotkeys
// saved land in "zelto.yaml"; a tray icon chosen through the file dialog model is copied and
// previewed, and Clear turns its key off. The second (Chinese, automatic update checks off, pointed
// at the loopback update endpoint): "Check for Updates" opens the dialog for 2.0.3, whose notes show
// the alert and no script element, and an install whose package answers 404 shows the failure and
// clears the progress.
// Saves OUT_DIR/dialog-{hotkey,theme,layout,misc,lite-mode,update}.png.
// Usage: node app-dialogs-program.mjs PROGRAM OUT_DIR
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { deflateSync } from "node:zlib";
import YAML from "yaml";
import { checks } from "./checks.mjs";
import { launchChromium } from "./chromium.mjs";
import { freePort } from "./loopback-server.mjs";
import { privateProgramHome, startHeadlessProgram, watchedPage } from "./program-process.mjs";
import { until } from "./standin-core.mjs";
import { startUpdateEndpoint } from "./update-endpoint.mjs";

const [program, outDir] = process.argv.slice(2);
if (!program || !outDir) {
  console.error("usage: app-dialogs-program.mjs PROGRAM OUT_DIR");
  process.exit(2);
}
const here = dirname(fileURLToPath(import.meta.url));
const zhSettings = JSON.parse(readFileSync(join(here, "../../locales/zh/settings.json"), "utf8"));
const { check, finish } = checks("application dialogs against the program");
let out = "";

// The program with its output collected, and a browser beside it.
async function launch(env, children) {
  const { child, url } = await startHeadlessProgram(program, env, children);
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (out += d));
  const { context, close } = await launchChromium();
  return { child, url, context, close };
}

async function openSettings(context, url) {
  const watched = await watchedPage(context);
  const target = new URL(url);
  target.pathname = "/settings";
  await watched.page.goto(target.toString());
  await watched.page.waitForSelector("[data-testid=settings-page]");
  await until("the core running", async () => (await watched.page.textContent("[data-testid=core-version]"))?.includes("Mihomo"));
  return watched;
}
// A square PNG of one colour, for the tray icon the user picks.
function solidPng(size, [r, g, b]) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length);
    head.write(type, 4, "ascii");
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc(Buffer.concat([head.subarray(4), data])));
    return Buffer.concat([head, data, tail]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: size }, () => [r, g, b, 255]).flat())]);
  const pixels = deflateSync(Buffer.concat(Array.from({ length: size }, () => row)));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", ihdr), chunk("IDAT", pixels), chunk("IEND", Buffer.alloc(0))]);
}

const shot = async (page, name) => {
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(outDir, `dialog-${name}.png`) });
};

async function englishRun() {
  const { tmp, home, env, children } = privateProgramHome("tolvane-app-dialogs-", "language: en\n", { mixedPort: await freePort() });
  env.TOLVANE_HEADLESS_TEST_SWITCH = "1";
  const readZelto = () => YAML.parse(readFileSync(join(home, "zelto.yaml"), "utf8")) ?? {};
  const { child, url, context, close } = await launch(env, children);
  try {
    const base = new URL(url);
    const { page, errors, calls } = await openSettings(context, url);
    const dialogOf = (id) => page.getByRole("dialog").filter({ has: page.getByTestId(id) });

    // Miscellaneous: a timeout above the signed 16-bit range is refused; the dialog stays open.
    await page.getByText("Miscellaneous", { exact: true }).click();
    const misc = dialogOf("misc-dialog");
    await misc.getByLabel("Default delay test timeout").fill("40000");
    await shot(page, "misc");
    await misc.getByRole("button", { name: "Save" }).click();
    await until("the refusal shown", async () => (await page.locator(".MuiAlert-message, [role=alert]").allTextContents()).some((t) => t.includes("40000")));
    check(await misc.isVisible(), "the miscellaneous dialog stays open after the refusal");
    check(readZelto().default_latency_timeout !== 40000, "the refused timeout was not stored");
    await misc.getByRole("button", { name: "Cancel" }).click();

    // Hotkeys: Ctrl+Shift+K for the dashboard, stored in zelto.yaml.
    await page.getByText("Hotkey Setting", { exact: true }).click();
    const hotkeys = dialogOf("hotkey-dialog");
    const field = hotkeys.getByTestId("hotkey-open_or_close_dashboard").getByTestId("hotkey-input");
    await field.click();
    await page.keyboard.down("Control");
    await page.keyboard.down("Shift");
    await page.keyboard.down("KeyK");
    await page.keyboard.up("KeyK");
    await page.keyboard.up("Shift");
    await page.keyboard.up("Control");
    check((await field.textContent()) === "CTRL+SHIFT+K", `the field shows the keys (${await field.textContent()})`);
    await shot(page, "hotkey");
    await hotkeys.getByRole("button", { name: "Save" }).click();
    await until("the hotkeys in zelto.yaml", () => JSON.stringify(readZelto().hotkeys ?? []).includes("open_or_close_dashboard,CTRL+SHIFT+K"));
    check(true, "hotkeys saved land in zelto.yaml");

    // Theme and lightweight mode: looked at.
    await page.getByText("Theme Setting", { exact: true }).click();
    await dialogOf("theme-dialog").waitFor();
    await shot(page, "theme");
    await dialogOf("theme-dialog").getByRole("button", { name: "Cancel" }).click();
    await page.getByText("LightWeight Mode Settings", { exact: true }).first().click();
    const lite = dialogOf("lite-mode-dialog");
    await lite.getByLabel("Enter automatically").check();
    await shot(page, "lite-mode");
    await lite.getByRole("button", { name: "Cancel" }).click();

    // Layout: a tray icon through the file dialog model, copied and previewed; Clear turns it off.
    const icon = join(tmp, "tray.png");
    writeFileSync(icon, solidPng(32, [0x34, 0x78, 0xf6]));
    await fetch(`${base.origin}/test/dialog/open?token=${base.searchParams.get("token")}`, { method: "POST", body: JSON.stringify([icon]) });
    await page.getByText("Layout Setting", { exact: true }).click();
    const layout = dialogOf("layout-dialog");
    const row = layout.getByTestId("tray-icon-common");
    await row.getByRole("button", { name: "Browse" }).click();
    await until("the icon key on", () => readZelto().common_tray_icon === true).catch(async (e) => {
      const shown = await page.locator(".MuiAlert-message").allTextContents();
      throw new Error(`${e.message}: notices ${JSON.stringify(shown)}, calls ${calls.slice(-8)}`);
    });
    await row.getByTestId("tray-preview-common").waitFor();
    const loaded = await row.getByTestId("tray-preview-common").evaluate((img) => img.complete && img.naturalWidth > 0);
    check(loaded, "the copied icon is previewed through the asset scheme");
    const stamp = await page.evaluate(() => localStorage.getItem("icon_common_update_time"));
    check(existsSync(join(home, "icons", `common-${stamp}.png`)), "the icon was copied into the icons folder");
    check(calls.includes("copy_icon_file"), "the dialog ran copy_icon_file");
    await shot(page, "layout");
    await row.getByRole("button", { name: "Clear" }).click();
    await until("the icon key off", () => readZelto().common_tray_icon === false);
    check(true, "Clear turns the key off");
    check(errors.length === 0, `no page errors ${errors.join("; ")}`);
  } finally {
    await close();
    child.kill("SIGTERM");
  }
}

const NOTES = [
  "## 更新内容",
  "",
  "> [!WARNING]",
  "> 升级前请先备份配置。",
  "",
  "- 修复了若干问题，详见[说明](#details)",
  "",
  '<h3 id="details">说明</h3>',
  "<script>window.__notesScriptRan = true</script>",
  "",
].join("\n");

async function updateRun() {
  const { tmp, env, children } = privateProgramHome("tolvane-update-dialog-", "language: zh\nauto_check_update: false\n", { mixedPort: await freePort() });
  mkdirSync(join(tmp, "endpoint"));
  const endpoint = await startUpdateEndpoint(join(tmp, "endpoint"));
  children.add({ kill: endpoint.stop });
  await endpoint.answer(200, {
    version: "2.0.3",
    notes: NOTES,
    pub_date: "2026-01-02T03:04:05Z",
    platforms: { "windows-x86_64": { url: endpoint.url("/pkg/missing-setup.exe"), signature: "c2ln" } },
  });
  // The updater's test setting is honoured behind the test switch only.
  env.TOLVANE_HEADLESS_TEST_SWITCH = "1";
  env.TOLVANE_UPDATER_ENDPOINT = endpoint.endpoint;
  env.TOLVANE_UPDATER_CA_FILE = endpoint.ca;
  const { child, url, context, close } = await launch(env, children);
  try {
    const { page, errors } = await openSettings(context, url);
    check((await endpoint.requests()).filter((r) => r.path === "/v2/update.php").length === 0, "automatic checks off: the page asked nothing by itself");
    await page.getByText(zhSettings.components.zelto.advanced.fields.checkUpdates, { exact: true }).click();
    const dialog = page.getByRole("dialog").filter({ has: page.getByTestId("update-dialog") });
    await dialog.waitFor();
    check((await dialog.getByTestId("update-dialog").textContent()).includes("v2.0.3"), "the dialog offers 2.0.3");
    const notes = dialog.getByTestId("update-notes");
    check(await notes.locator("blockquote.markdown-alert.markdown-alert-warning .markdown-alert-title").isVisible(), "the notes show the alert");
    check((await notes.locator("script").count()) === 0 && !(await page.evaluate(() => window.__notesScriptRan)), "the notes hold no script element");
    check((await notes.locator("a[href='#update-markdown-details']").count()) === 1 && (await notes.locator("#update-markdown-details").count()) === 1, "the fragment link points at the prefixed id");
    await shot(page, "update");
    await dialog.getByRole("button", { name: zhSettings.modals.update.actions.update }).click();
    await until("the failure shown", async () => (await page.locator(".MuiAlert-message, [role=alert]").allTextContents()).some((t) => /404|download|下载/i.test(t)));
    await until("the progress cleared", async () => (await dialog.getByTestId("update-progress").count()) === 0);
    check(true, "a package answering 404 shows the failure and clears the progress");
    check(await dialog.isVisible(), "the dialog stays open and the program runs on");
    check(errors.length === 0, `no page errors ${errors.join("; ")}`);
  } finally {
    await close();
    child.kill("SIGTERM");
    endpoint.stop();
  }
}

try {
  await englishRun();
  await updateRun();
} catch (e) {
  check(false, `${e?.stack ?? e}\n--- program output ---\n${out.slice(-3000)}`);
}
finish();

// The backup dialogs against the real back end: the program in its headless shell with the test
// switch (so the check can answer its file dialogs), and the loopback WebDAV server (Apache's
// mod_dav with Basic auth). Local: "Back up" adds an entry with platform and time from its name, an
// imported zip appears on the local tab, export writes the chosen path, restore shows its notice and
// the program restarts. WebDAV: saving the account sets its status "unknown" and the silent check
// makes it "ready"; a backup appears on the WebDAV tab; with the server stopped a listing fails, and
// reopening the tab calls nothing until Refresh.
// Saves OUT_DIR/backup-dialog.png, backup-history.png, backup-webdav.png.
// Usage: node backup-program.mjs PROGRAM OUT_DIR
import { copyFileSync, existsSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { checks } from "./checks.mjs";
import { launchChromium } from "./chromium.mjs";
import { DAV_PASSWORD, DAV_USER, startDavServer } from "./dav-server.mjs";
import { freePort } from "./loopback-server.mjs";
import { callsSettled, privateProgramHome, startHeadlessProgram, watchedPage } from "./program-process.mjs";
import { until } from "./standin-core.mjs";

const [program, outDir] = process.argv.slice(2);
if (!program || !outDir) {
  console.error("usage: backup-program.mjs PROGRAM OUT_DIR");
  process.exit(2);
}
const { check, finish } = checks("backup dialogs against the program");
const { tmp, home, env, children } = privateProgramHome("tolvane-backup-program-", undefined, { mixedPort: await freePort() });
env.TOLVANE_HEADLESS_TEST_SWITCH = "1";
const dav = await startDavServer();
const URL_PATTERN = /http:\/\/127\.0\.0\.1:\d+\/\?token=\w+/;

let child = null;
let out = "";
const { context, close } = await launchChromium();
try {
  let url;
  ({ child, url } = await startHeadlessProgram(program, env, children));
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (out += d));
  const base = new URL(url);
  const answerDialog = async (kind, answer) => {
    const r = await fetch(`${base.origin}/test/dialog/${kind}?token=${base.searchParams.get("token")}`, { method: "POST", body: JSON.stringify(answer) });
    if (r.status !== 200) throw new Error(`the ${kind} answer was refused: ${r.status} ${await r.text()}`);
  };
  const { page, errors, calls } = await watchedPage(context);
  // Every notice the page shows and every load of the page, across the restart's reload.
  const shown = [];
  let loads = 0;
  await page.exposeFunction("__noticeShown", (kinds, text) => shown.push({ kinds, text }));
  await page.exposeFunction("__pageLoaded", () => void loads++);
  await page.addInitScript(() => {
    window.__pageLoaded();
    new MutationObserver(() => {
      for (const el of document.querySelectorAll(".notice-manager .MuiAlert-root:not([data-seen])")) {
        el.setAttribute("data-seen", "");
        window.__noticeShown(el.className, el.textContent);
      }
    }).observe(document, { childList: true, subtree: true });
  });
  // Every write of the WebDAV status record, in order.
  await page.addInitScript(() => {
    window.__statusWrites = [];
    const set = Storage.prototype.setItem;
    Storage.prototype.setItem = function (k, v) {
      if (k === "webdav_status_cache") window.__statusWrites.push(JSON.parse(v).status);
      return set.call(this, k, v);
    };
  });
  const target = new URL(url);
  target.pathname = "/settings";
  await page.goto(target.toString());
  await page.waitForSelector("[data-testid=settings-page]");
  await until("the core running", async () => (await page.textContent("[data-testid=core-version]"))?.includes("Mihomo"));

  await page.getByText("Backup Setting", { exact: true }).click();
  await page.waitForSelector("[data-testid=backup-dialog]");
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(outDir, "backup-dialog.png") });
  const local = page.getByTestId("backup-local");
  const dialog = page.getByRole("dialog").filter({ has: page.getByTestId("backup-dialog") });

  // Local backup now: an entry with platform and time from its name.
  await local.getByRole("button", { name: "Back up" }).click();
  await page.getByText("Local backup created", { exact: true }).waitFor();
  const backupDir = join(home, "clash-zelto-tam-backup");
  const made = readdirSync(backupDir).filter((f) => f.endsWith(".zip"));
  check(made.length === 1 && /^windows-backup-\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.zip$/.test(made[0]), `one local archive (${made})`);
  await local.getByRole("button", { name: "View history" }).click();
  const history = page.getByRole("dialog").filter({ has: page.getByTestId("backup-history") });
  await history.getByTestId("history-entry").first().waitFor();
  const stamp = made[0].slice("windows-backup-".length, -4);
  const shownTime = `${stamp.slice(0, 10)} ${stamp.slice(11, 13)}:${stamp.slice(14, 16)}`;
  const entryText = await history.getByTestId("history-entry").first().textContent();
  check(entryText.includes(made[0]) && entryText.includes(`windows · ${shownTime}`), `the entry shows platform and time from its name (${entryText})`);
  await history.getByRole("button", { name: "Close" }).click();

  // Import through the file dialog model: the history opens on the local tab with it.
  const imported = join(tmp, "imported-2025-01-02_03-04-05.zip");
  copyFileSync(join(backupDir, made[0]), imported);
  await answerDialog("open", [imported]);
  await local.getByRole("button", { name: "Import backup" }).click();
  await page.getByText("Local backup imported", { exact: true }).waitFor();
  await until("the imported entry listed", async () => (await history.getByTestId("history-entry").count()) === 2);
  const texts = await history.getByTestId("history-entry").allTextContents();
  check(texts.some((t) => t.includes("imported-2025-01-02_03-04-05.zip") && t.includes("imported · 2025-01-02 03:04")), `the imported zip is on the local tab (${texts})`);
  check((await history.getByRole("tab", { name: "Local" }).getAttribute("aria-selected")) === "true", "the history opened on the local tab");
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(outDir, "backup-history.png") });

  // Export writes the chosen path.
  const exported = join(tmp, "exported.zip");
  await answerDialog("save", exported);
  await history.getByTestId("history-entry").filter({ hasText: made[0] }).getByRole("button", { name: "Export" }).click();
  await page.getByText("Local backup exported", { exact: true }).waitFor();
  check(existsSync(exported) && statSync(exported).size === statSync(join(backupDir, made[0])).size, "export wrote the chosen path");
  await history.getByRole("button", { name: "Close" }).click();

  // WebDAV: save the account, then the silent check.
  await dialog.getByRole("button", { name: "Configure WebDAV" }).click();
  const webdav = page.getByRole("dialog").filter({ has: page.getByTestId("webdav-dialog") });
  await webdav.getByLabel("WebDAV address").fill(dav.url);
  await webdav.getByLabel("User name").fill(DAV_USER);
  await webdav.getByLabel("Password", { exact: true }).fill(DAV_PASSWORD);
  await webdav.getByRole("button", { name: "Save" }).click();
  await page.getByText("WebDAV settings saved", { exact: true }).waitFor();
  await until("the silent check", async () => (await page.evaluate(() => window.__statusWrites)).includes("ready"));
  const writes = await page.evaluate(() => window.__statusWrites);
  check(JSON.stringify(writes) === JSON.stringify(["unknown", "ready"]), `saving sets "unknown", the silent check "ready" (${writes})`);
  const record = await page.evaluate(() => localStorage.getItem("webdav_status_cache"));
  check(!record.includes(DAV_PASSWORD), "the status record holds no password");
  check(calls.indexOf("save_webdav_config") >= 0 && calls.lastIndexOf("list_webdav_backup") > calls.indexOf("save_webdav_config"), "the check followed the save");
  await webdav.getByRole("button", { name: "Back up" }).waitFor();
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(outDir, "backup-webdav.png") });

  // A WebDAV backup appears on the WebDAV tab.
  await webdav.getByRole("button", { name: "Back up" }).click();
  await page.getByText("Backup created", { exact: true }).waitFor();
  await until("the WebDAV entry", async () => (await history.getByTestId("history-entry").count()) === 1);
  check((await history.getByRole("tab", { name: "WebDAV" }).getAttribute("aria-selected")) === "true", "the history opened on the WebDAV tab");
  check(readdirSync(dav.served, { recursive: true }).some((f) => String(f).endsWith(".zip")), "the archive is on the server");

  // Server stopped: a forced listing fails, and going back to the tab calls nothing until Refresh.
  dav.stop();
  const listings = () => calls.filter((c) => c === "list_webdav_backup").length;
  let n = listings();
  await history.getByTestId("history-refresh").click();
  await until("the failed listing", async () => (await page.evaluate(() => window.__statusWrites.at(-1))) === "failed");
  check(listings() === n + 1, "Refresh listed once");
  await history.getByRole("tab", { name: "Local" }).click();
  await until("the local listing", async () => (await history.getByTestId("history-entry").count()) === 2);
  n = listings();
  await history.getByRole("tab", { name: "WebDAV" }).click();
  await callsSettled(page, calls);
  check(listings() === n, "reopening the WebDAV tab after the failure calls nothing");
  check((await history.getByTestId("history-summary").textContent()) === "Back up to WebDAV", "the summary names the WebDAV backup");
  await history.getByTestId("history-refresh").click();
  await until("a listing after Refresh", async () => listings() === n + 1);
  check(true, "Refresh calls the server again");

  // Restore the first local archive: the notice, then the program starts again.
  await history.getByRole("tab", { name: "Local" }).click();
  await until("the local listing again", async () => (await history.getByTestId("history-entry").count()) === 2);
  await history.getByTestId("history-entry").filter({ hasText: made[0] }).getByRole("button", { name: "Restore backup" }).click();
  const noticesBefore = shown.length;
  const loadsBefore = loads;
  await page.getByRole("dialog").filter({ hasText: "Restore this backup?" }).getByRole("button", { name: "Confirm" }).click();
  await page.getByText("Restore Success, App will restart in 1s", { exact: true }).waitFor();
  check(true, "restore shows its notice");
  // The first address was read before `out` collected; the restarted run prints its own.
  await until("the program's second start", () => URL_PATTERN.test(out));
  check(child.exitCode === null, "the program runs on in its new start");
  check(calls.includes("restart_app"), "the dialog asked for the restart");
  // The page follows the restart and loads itself again from the new run.
  await until("the page's load in the new run", () => loads > loadsBefore);
  await page.waitForSelector("[data-testid=settings-page]");
  const during = shown.slice(noticesBefore);
  check(during.length > 0 && during.every((n) => !/Error/.test(n.kinds)),
    `Kept: no error notice from the restore to the page's load in the new run (${JSON.stringify(during.map((n) => n.text))})`);
  check(errors.length === 0, `no page errors ${errors.join("; ")}`);
} catch (e) {
  check(false, `${e?.stack ?? e}\n--- program output ---\n${out.slice(-3000)}`);
} finally {
  await close();
  child?.kill("SIGTERM");
  dav.stop();
}
finish();

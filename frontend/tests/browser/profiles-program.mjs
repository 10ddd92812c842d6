// The profiles page against the real back end: the program in its headless shell in a temporary
// home, with its own Sidecar (the stand-in core beside it) and its own core-execution lock, process
// list and service manager folders, and a loopback subscription server of this script. The page
// imports two subscriptions, switches to the second, saves an edited file the core refuses and one
// it takes, and deletes a profile; each step is read back from "profiles.yaml" and the
// "profiles" folder the program writes.
// Saves OUT_DIR/profiles-program.png.
// Usage: node profiles-program.mjs PROGRAM OUT_DIR
import { existsSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import YAML from "yaml";
import { checks } from "./checks.mjs";
import { launchChromium } from "./chromium.mjs";
import { privateProgramHome, startHeadlessProgram, watchedPage } from "./program-process.mjs";
import { until } from "./standin-core.mjs";

const [program, outDir] = process.argv.slice(2);
if (!program || !outDir) {
  console.error("usage: profiles-program.mjs PROGRAM OUT_DIR");
  process.exit(2);
}
const { check, finish } = checks("profiles page against the program");

const { home, env, children } = privateProgramHome("tolvane-profiles-program-");

// --- the subscription server: two subscriptions with their traffic headers ---
const subscription = (node) =>
  `proxies:\n  - {name: ${node}, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: x}\n` +
  `proxy-groups:\n  - {name: Proxy, type: select, proxies: [${node}, DIRECT]}\nrules:\n  - MATCH,Proxy\n`;
const requests = [];
const server = createServer((req, res) => {
  requests.push(req.url);
  const m = /^\/(first|second)\.yaml/.exec(req.url);
  if (!m) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, {
    "content-type": "text/yaml",
    "subscription-userinfo": "upload=1073741824; download=1073741824; total=107374182400; expire=1893456000",
    "content-disposition": `attachment; filename="${m[1]}.yaml"`,
  });
  res.end(subscription(`${m[1]}-node`));
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const subUrl = (name) => `http://127.0.0.1:${server.address().port}/${name}.yaml?token=t0k`;

// --- the program, headless ---
const profilesFile = () => (existsSync(join(home, "profiles.yaml")) ? YAML.parse(readFileSync(join(home, "profiles.yaml"), "utf8")) : null);
const items = () => (profilesFile()?.items ?? []).filter((i) => i.type === "remote" || i.type === "local");

let child = null;
let out = "";
const { context, close: closeChromium } = await launchChromium();
try {
  const started = await startHeadlessProgram(program, env, children);
  child = started.child;
  const url = started.url;
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (out += d));
  const { page, errors, calls } = await watchedPage(context);
  const target = new URL(url);
  target.pathname = "/profile";
  await page.goto(target.toString());
  const card = (uid) => page.locator(`[data-testid=profile-card][data-uid="${uid}"]`);
  const notices = () => page.$$eval(".notice-manager .MuiAlert-message", (els) => els.map((e) => e.textContent));

  // Import: the card shows the subscription's traffic; the list and the file are the program's.
  const importUrl = async (link) => {
    await page.fill("[data-testid=import-url]", link);
    await page.getByRole("button", { name: "Import", exact: true }).click();
  };
  await page.waitForSelector("[data-testid=import-url]", { timeout: 30000 });
  await importUrl(subUrl("first"));
  const first = await until("the first import in profiles.yaml", () => items()[0], 30000);
  await card(first.uid).waitFor({ timeout: 15000 });
  check((await card(first.uid).locator("[data-testid=traffic]").textContent()) === "2.00GB / 100GB",
    "the imported card shows the subscription's traffic");
  check(profilesFile().current === first.uid, `the first import became current (${profilesFile().current})`);
  check(readFileSync(join(home, "profiles", first.file), "utf8").includes("first-node"), "its file holds the downloaded text");
  await importUrl(subUrl("second"));
  const second = await until("the second import", () => items()[1], 30000);
  await card(second.uid).waitFor({ timeout: 15000 });
  check(requests.filter((r) => r.startsWith("/second")).length >= 1, "the program downloaded the second subscription");

  // Switch: a click on the second card makes it current in "profiles.yaml" and the card selected.
  await card(second.uid).click();
  await until("the switch in profiles.yaml", () => profilesFile().current === second.uid, 30000);
  await page.waitForSelector(`[data-testid=profile-card][data-uid="${second.uid}"][data-selected=true]`, { timeout: 15000 });
  check(calls.includes("patch_profiles_config"), "the page switched through patch_profiles_config");
  await page.screenshot({ path: join(outDir, "profiles-program.png") });

  // The editor's save of the current profile through the program: a YAML syntax error is refused,
  // the dialog keeps the text and the file its previous text; a good text is saved and closes it.
  const before = readFileSync(join(home, "profiles", second.file), "utf8");
  await card(second.uid).click({ button: "right" });
  await page.click("[role=menuitem][data-entry=editFile]");
  await page.waitForSelector("[role=dialog] .monaco-editor .view-line", { timeout: 30000 });
  // The text goes in through the editor's Paste from the shell's clipboard, replacing all of it.
  const replaceText = async (text) => {
    await page.evaluate((t) => window.__TOLVANE_BRIDGE__.invoke("plugin:clipboard-manager|write_text", { text: t }), text);
    await page.click("[role=dialog] .monaco-editor .view-line >> nth=0");
    await page.keyboard.press("Control+A");
    await page.locator("[role=dialog]").getByRole("button", { name: "Paste" }).click();
  };
  await replaceText("broken: [\n");
  await page.locator("[role=dialog]").getByRole("button", { name: "Save" }).click();
  await until("the save's answer", () => calls.includes("save_profile_file"), 20000);
  await until("the refusal's notice", async () => (await notices()).length > 0, 10000).catch(() => null);
  check(!!(await page.$("[role=dialog]")), `a refused save keeps the editor open (${JSON.stringify(await notices())})`);
  check(readFileSync(join(home, "profiles", second.file), "utf8") === before, "the refused text never stays in the file");
  await replaceText(`# edited\n${before}`);
  await page.locator("[role=dialog]").getByRole("button", { name: "Save" }).click();
  await until("the closed editor", async () => !(await page.$("[role=dialog]")), 20000).catch(() => null);
  const saved = readFileSync(join(home, "profiles", second.file), "utf8");
  check(saved.startsWith("# edited\n") && saved.includes("second-node"), `a good text is saved (${JSON.stringify(saved.slice(0, 40))})`);

  // Delete the first (not current) profile: its card, its entry and its file go.
  await card(first.uid).click({ button: "right" });
  await page.click("[role=menuitem][data-entry=delete]");
  await page.locator("[role=dialog]").getByRole("button", { name: "Confirm" }).click();
  await until("the deleted card", async () => !(await page.$(`[data-testid=profile-card][data-uid="${first.uid}"]`)), 20000);
  await until("the deletion in profiles.yaml", () => !items().some((i) => i.uid === first.uid), 20000);
  check(!existsSync(join(home, "profiles", first.file)), "the deleted profile's file is gone");
  check(profilesFile().current === second.uid, "the current profile stays");

  check(errors.length === 0, `no page errors ${errors.join("; ")}`);
} catch (e) {
  check(false, `${e?.stack ?? e}\n--- program output ---\n${out.slice(-3000)}`);
} finally {
  await closeChromium();
  server.close();
  child?.kill("SIGTERM");
}
finish();

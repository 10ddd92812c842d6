// The profile editors against the real back end: the program in its headless shell in a temporary
// home with its own Sidecar (the stand-in core beside it), a subscription from the download client's
// loopback server as the current profile, and a local profile beside it. The code editor is the
// real one, its library and language workers served by the program: schema marks, PAC completion,
// the read-only runtime view, paste at three cursors, a save the program refuses and one it takes,
// Reset to Default; then the visual editors of the current profile's rules, proxies and groups,
// whose saves the program checks with the stand-in core. Each save is read back from the files the
// program writes and from its runtime configuration.
// Saves OUT_DIR/profiles-editors-*.png.
// Usage: node profiles-editors-program.mjs PROGRAM OUT_DIR
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import YAML from "yaml";
import { launchChromium } from "./chromium.mjs";
import { startLoopbackServer } from "./loopback-server.mjs";
import { callsSettled, startHeadlessProgram, watchedPage } from "./program-process.mjs";
import { checkThreeCursorPaste, dragBetween, pageInvoke, profilePageHelpers, profilesProgramSetup } from "./profiles-checks.mjs";
import { sleep, until } from "./standin-core.mjs";

const { outDir, program, check, finish, home, env, children, subs } =
  await profilesProgramSetup("profiles-editors-program.mjs", "profile editors against the program", "tolvane-profile-editors-");

// The subscription: a group "Ghost" that the profile's merge item takes out again, so a rule the
// rules editor offers for it is one the core refuses.
mkdirSync(subs);
writeFileSync(join(subs, "main.yaml"),
  "proxies:\n  - {name: main-node, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: x}\n" +
  "proxy-groups:\n  - {name: Proxy, type: select, proxies: [main-node, DIRECT]}\n  - {name: Ghost, type: select, proxies: [DIRECT]}\n" +
  "rules:\n  - DOMAIN,own.example,DIRECT\n  - MATCH,Proxy\n");
writeFileSync(join(subs, "main.yaml.headers"), JSON.stringify([["content-disposition", 'attachment; filename="main.yaml"']]));
const subServer = await startLoopbackServer(subs);

const profilesFile = () => YAML.parse(readFileSync(join(home, "profiles.yaml"), "utf8"));
const itemOf = (uid) => profilesFile().items.find((i) => i.uid === uid);
const fileOf = (uid) => readFileSync(join(home, "profiles", itemOf(uid).file), "utf8");

let child = null;
let out = "";
const { context, close: closeChromium } = await launchChromium();
try {
  const started = await startHeadlessProgram(program, env, children);
  child = started.child;
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (out += d));
  const { page, errors, calls } = await watchedPage(context);
  const target = new URL(started.url);
  target.pathname = "/profile";
  await page.goto(target.toString());
  const count = (command) => calls.filter((c) => c === command).length;
  const invoke = pageInvoke(page);
  const { card, menuEntry, untilNotice, dialogButton, dialogButtons, closeDialog, waitEditor, editorText, markedLines, entryRows: rows } =
    profilePageHelpers(page);
  const dialog = () => page.locator("[role=dialog]");
  // The whole editor text replaced through Paste from the shell's clipboard.
  const setClipboard = (text) => invoke("plugin:clipboard-manager|write_text", { text });
  const replaceText = async (text) => {
    await setClipboard(text);
    await page.click("[role=dialog] .monaco-editor .view-line >> nth=0");
    await page.keyboard.press("Control+A");
    await dialogButton("Paste").click();
  };

  // The current profile, imported, and a local one beside it; their companions are the program's.
  await page.waitForSelector("[data-testid=import-url]");
  await page.fill("[data-testid=import-url]", subServer.url("main.yaml"));
  await page.getByRole("button", { name: "Import", exact: true }).click();
  const main = await until("the import", () => profilesFile()?.items.find((i) => i.type === "remote")).catch(() => null);
  if (!main) throw new Error("the subscription was not imported");
  await until("the current profile", () => profilesFile().current === main.uid);
  // The page activates the imported profile a moment after the import; a reload before that would
  // drop the activation, and the runtime would keep the base configuration.
  await until("the imported profile in the runtime", async () => (await invoke("get_runtime_yaml")).includes("main-node"));
  const opt = main.option;
  await invoke("create_profile", { item: { type: "local", name: "Marked" }, fileData: "mixed-port: not-a-port\nsome-unknown-key: 1\nmode: rule\n" });
  const marked = profilesFile().items.find((i) => i.name === "Marked");
  await invoke("save_profile_file", { index: marked.option.merge, fileData: "prepend-rules: []\nsome-unknown-key: 1\nmixed-port: not-a-port\n" });
  await page.reload();
  await card(marked.uid).waitFor();

  // --- schema marks: a profile file's wrong-typed key; a merge file's unknown top-level key is not marked ---
  await menuEntry(marked.uid, "editFile");
  await waitEditor();
  await until("the profile file's mark", async () => (await markedLines()).length > 0);
  await callsSettled(page, calls);
  check(JSON.stringify(await markedLines()) === "[1]", `a profile file marks its wrong-typed known key only (lines ${await markedLines()})`);
  await page.screenshot({ path: join(outDir, "profiles-editors-file.png") });
  await closeDialog();
  await menuEntry(marked.uid, "extendConfig");
  await waitEditor();
  await until("the merge file's mark", async () => (await markedLines()).length > 0);
  await callsSettled(page, calls);
  check(JSON.stringify(await markedLines()) === "[3]", `a merge file marks the wrong-typed key, not its unknown top-level key (lines ${await markedLines()})`);
  check((await page.textContent("[role=dialog]")).includes("Profile extend config"), "the merge editor shows where it sits in the enhancement order");
  await page.screenshot({ path: join(outDir, "profiles-editors-merge.png") });
  await closeDialog();

  // --- a script gets completion for the PAC helpers ---
  await menuEntry(main.uid, "extendScript");
  await waitEditor();
  await until("the script's text", async () => (await editorText()).includes("function main"));
  await page.click("[role=dialog] .monaco-editor .view-line >> nth=0");
  await page.keyboard.press("Control+End");
  await page.keyboard.press("Enter");
  await page.keyboard.type("dnsRes");
  await page.keyboard.press("Control+Space");
  await until("the dnsResolve completion", async () =>
    (await page.$$eval(".suggest-widget .monaco-list-row", (rows) => rows.map((r) => r.getAttribute("aria-label") ?? r.textContent))).some((l) => l.includes("dnsResolve")));
  check(true, "a profile script gets completion for dnsResolve");
  await page.screenshot({ path: join(outDir, "profiles-editors-script.png") });
  await page.keyboard.press("Escape");
  await closeDialog();

  // --- the runtime configuration: read-only, no editing actions ---
  await page.getByRole("button", { name: "View runtime configuration" }).click();
  await waitEditor();
  await until("the runtime text", async () => (await editorText()).includes("main-node"));
  const buttons = await dialogButtons();
  check(JSON.stringify(buttons) === JSON.stringify(["Maximize", "Close"]), `the runtime view has no Paste, Format, Reset or Save (${buttons})`);
  await page.click("[role=dialog] .monaco-editor .view-line");
  await page.keyboard.type("x");
  await page.waitForSelector("text=Cannot edit in read-only editor");
  check(true, "typing in the runtime view shows \"Cannot edit in read-only editor\"");
  await page.screenshot({ path: join(outDir, "profiles-editors-runtime.png") });
  await closeDialog("Close");

  // --- paste at three cursors inserts three times and undoes in one step ---
  await invoke("save_profile_file", { index: marked.uid, fileData: "k1: x\nk2: x\nk3: x\n" });
  await setClipboard("XY");
  await menuEntry(marked.uid, "editFile");
  await waitEditor();
  await checkThreeCursorPaste(page, check);
  await closeDialog();

  // --- the current profile's file: a YAML syntax error is refused and keeps the work; a good text saves ---
  // (a line that is no key under a mapping: the core's reader reports "did not find expected key")
  const before = fileOf(main.uid);
  await menuEntry(main.uid, "editFile");
  await waitEditor();
  await until("the loaded profile", async () => (await editorText()).includes("main-node"));
  await replaceText("mode: rule\n- broken\n");
  await until("the typed text", async () => (await editorText()).startsWith("mode: rule\n- broken"));
  const saves = count("save_profile_file");
  await dialogButton("Save").click();
  await untilNotice("YAML syntax error, changes reverted");
  await callsSettled(page, calls);
  check(count("save_profile_file") === saves + 1 && !!(await page.$("[role=dialog]")), "a YAML syntax error is notified and the dialog stays open");
  check((await editorText()).startsWith("mode: rule\n- broken"), `the typed text stays in the editor (${JSON.stringify(await editorText())})`);
  check(await dialogButton("Save").isEnabled(), "Save stays enabled after a refused save");
  check(fileOf(main.uid) === before, "the file on disk keeps its previous text");
  await replaceText(`# edited\n${before}`);
  // The paste lands after the button's click returns: a Save before it saves the broken text again.
  // The long text scrolls its top out of view, so wait for the broken line to go.
  await until("the corrected text", async () => !(await editorText()).includes("- broken"));
  await dialogButton("Save").click();
  await until("the closed editor", async () => !(await page.$("[role=dialog]")));
  check(fileOf(main.uid).startsWith("# edited\n") && fileOf(main.uid).includes("main-node"), "a corrected text saves and closes");

  // --- the global Script: Reset to Default saves nothing until Save ---
  const scriptBefore = fileOf("Script");
  await page.dblclick("[data-testid=global-card][data-uid=Script]");
  await waitEditor();
  await until("the global script", async () => (await editorText()).length > 0);
  const savesBeforeReset = count("save_profile_file");
  await dialogButton("Reset to default").click();
  await until("the default script", async () => (await editorText()).includes("function main(config, profileName)"));
  await callsSettled(page, calls);
  check(count("save_profile_file") === savesBeforeReset && fileOf("Script") === scriptBefore, "Reset to Default in the global Script saves nothing until Save");
  await page.screenshot({ path: join(outDir, "profiles-editors-global-script.png") });
  await closeDialog();

  // --- visual editors of the current profile ---
  const runtimeRules = async () => YAML.parse(await invoke("get_runtime_yaml")).rules;
  // The merge item takes "Ghost" out of the running configuration.
  await invoke("save_profile_file", { index: opt.merge, fileData: "proxy-groups:\n  - {name: Proxy, type: select, proxies: [main-node, DIRECT]}\n" });
  check(!(await invoke("get_runtime_yaml")).includes("Ghost"), "the merge item took the group out of the running configuration");

  // A commented rules file saved at once is written from its lists.
  check(fileOf(opt.rules).startsWith("#"), "the program's rules template carries comments");
  await menuEntry(main.uid, "editRules");
  await page.waitForSelector("[data-testid=entry-row][data-key='MATCH,Proxy']");
  await sleep(300);
  await dialogButton("Save").click();
  await until("the closed rules editor", async () => !(await page.$("[role=dialog]")));
  check(fileOf(opt.rules) === "prepend: []\nappend: []\ndelete: []\n", `a commented rules file saved at once loses the comments (${JSON.stringify(fileOf(opt.rules))})`);

  // Two prepended rules; one dropped on a profile rule stays where it was.
  await menuEntry(main.uid, "editRules");
  await page.waitForSelector("[data-testid=rule-content]");
  for (const host of ["b.example", "c.example"]) {
    await page.fill("[data-testid=rule-content]", host);
    await dialogButton("Add to the beginning").click();
  }
  await until("two prepended rows", async () => (await rows()).filter((r) => r.startsWith("prepend:")).length === 2);
  const src = await page.locator("[data-testid=entry-row][data-key='DOMAIN,b.example,DIRECT']").boundingBox();
  const dst = await page.locator("[data-testid=entry-row][data-key='MATCH,Proxy']").boundingBox();
  await dragBetween(page, [src.x + 20, src.y + src.height / 2], [dst.x + 20, dst.y + dst.height / 2]);
  await sleep(300);
  check(JSON.stringify((await rows()).slice(0, 2)) === JSON.stringify(["prepend:DOMAIN,c.example,DIRECT", "prepend:DOMAIN,b.example,DIRECT"]),
    `a prepended rule dropped on a profile rule stays (${await rows()})`);
  await page.screenshot({ path: join(outDir, "profiles-editors-rules.png") });

  // A rule for the group the merge item took out: the core refuses it, the dialog keeps the lists.
  await page.fill("[data-testid=rule-content]", "refused.example");
  await dialog().getByLabel("Proxy policy").click();
  await page.getByRole("option", { name: "Ghost", exact: true }).click();
  await dialogButton("Add to the beginning").click();
  await page.waitForSelector("[data-testid=entry-row][data-key='DOMAIN,refused.example,Ghost']");
  await sleep(300);
  await dialogButton("Save").click();
  await untilNotice("Configuration check failed");
  await callsSettled(page, calls);
  check(!!(await page.$("[role=dialog]")) && (await rows())[0] === "prepend:DOMAIN,refused.example,Ghost",
    `a save answered as not valid keeps the dialog open with the edited lists (${(await rows()).slice(0, 3)})`);
  check(fileOf(opt.rules) === "prepend: []\nappend: []\ndelete: []\n", "the refused rules file keeps its previous text");
  await page.locator("[data-testid=entry-row][data-key='DOMAIN,refused.example,Ghost'] >> xpath=..").getByRole("button", { name: "remove" }).click();
  await sleep(300);
  await dialogButton("Save").click();
  await until("the closed rules editor", async () => !(await page.$("[role=dialog]")));
  check(fileOf(opt.rules) === "prepend:\n  - 'DOMAIN,c.example,DIRECT'\n  - 'DOMAIN,b.example,DIRECT'\nappend: []\ndelete: []\n",
    `the rules are saved in the SeqMap order (${JSON.stringify(fileOf(opt.rules))})`);
  const running = await runtimeRules();
  check(JSON.stringify(running.slice(0, 4)) === JSON.stringify(["DOMAIN,c.example,DIRECT", "DOMAIN,b.example,DIRECT", "DOMAIN,own.example,DIRECT", "MATCH,Proxy"]),
    `the running configuration puts the prepended rules first (${JSON.stringify(running)})`);

  // A Base64 block of share links imports each line.
  await menuEntry(main.uid, "editProxies");
  await page.waitForSelector("[data-testid=proxy-links]");
  const block = Buffer.from("trojan://pw@x.example:443#Link-A\ntrojan://pw@y.example:443#Link-B\n").toString("base64");
  await page.fill("[data-testid=proxy-links]", block);
  await dialogButton("Add to the beginning").click();
  await until("the imported proxies", async () => (await rows()).includes("prepend:Link-B"));
  check(JSON.stringify((await rows()).slice(0, 3)) === JSON.stringify(["prepend:Link-A", "prepend:Link-B", "original:main-node"]),
    `a Base64 block of share links imports each line (${await rows()})`);
  await page.screenshot({ path: join(outDir, "profiles-editors-proxies.png") });
  await closeDialog();

  // The groups editor: a new group appended, then its text in the advanced view.
  await menuEntry(main.uid, "editGroups");
  await page.waitForSelector("[data-testid=entry-row][data-key=Proxy]");
  await page.fill("[data-testid=group-name]", "New group");
  await dialogButton("Add to the end").click();
  await page.waitForSelector("[data-testid=entry-row][data-key='New group']");
  await page.screenshot({ path: join(outDir, "profiles-editors-groups.png") });
  await dialogButton("Advanced").click();
  await waitEditor();
  await until("the written groups", async () => (await editorText()).includes("name: 'New group'"));
  check(true, "the advanced view shows the groups written from the lists");
  await closeDialog();

  check(errors.length === 0, `no page errors ${errors.join("; ")}`);
} catch (e) {
  check(false, `${e?.stack ?? e}\n--- program output ---\n${out.slice(-3000)}`);
  for (const p of context.pages()) await p.screenshot({ path: join(outDir, "profiles-editors-failure.png") }).catch(() => {});
} finally {
  await closeChromium();
  child?.kill("SIGTERM");
}
finish();

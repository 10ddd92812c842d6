// The profiles page and its editors in Debian's headless Chromium. The profiles, their files and the
// runtime configuration answer from a model in this script, which can stage what the program is not
// made to do on request (a first import that fails, twenty slow updates); profiles-program.mjs runs
// the page's main road against the program itself. The stand-in core runs as a process for the
// page's live streams. The code
// editor is the real one: its library and language workers load from the built assets.
// Saves screenshots of what it opens.
// Usage: node profiles-page.mjs DIST_DIR CORE_PROGRAM OUT_DIR
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { checks } from "./checks.mjs";
import { launchChromium } from "./chromium.mjs";
import { serveDist } from "./serve-dist.mjs";
import { checkThreeCursorPaste, dragBetween } from "./profiles-checks.mjs";
import { QUIET_START, backendSettled, exposeBackend, installBridge } from "./standin-bridge.mjs";
import { sleep, startStandin, until } from "./standin-core.mjs";
import YAML from "yaml";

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
const GB = 1024 ** 3;
const remote = (i) => ({ uid: `r${i}`, type: "remote", name: `Remote ${i}`, url: `https://sub${i}.example/s`, updated: Math.floor(Date.now() / 1000) - 600,
  option: { update_interval: 1440 }, extra: { upload: i * GB, download: i * GB, total: 100 * GB, expire: 1893456000 } });
const backend = {
  zelto: { language: "en", theme_mode: "light", menu_order: [], notice_position: "top-right", traffic_graph: false },
  profiles: {
    current: "p1",
    items: [
      { uid: "p1", type: "local", name: "Local one", option: { merge: "m1", script: "s1", rules: "rr1", proxies: "px1", groups: "gr1" } },
      ...Array.from({ length: 20 }, (_, i) => remote(i + 1)),
      { uid: "m1", type: "merge" }, { uid: "s1", type: "script" },
    ],
  },
  files: {
    p1: "mixed-port: not-a-port\nmode: rule\n",
    m1: "prepend-rules: []\nsome-unknown-key: 1\nmixed-port: not-a-port\n",
    s1: "function main(config) {\n  return config;\n}\n",
    Merge: "# global merge\n",
    rr1: "# my rules\nprepend: []\nappend: []\ndelete: []\n",
    px1: "prepend: []\nappend: []\ndelete: []\n",
    gr1: "",
    Script: "// global script\n",
  },
  // A known key of the wrong type, then a key the schema does not know.
  runtimeYaml: "mixed-port: not-a-port\nsome-unknown-key: 1\n",
  clipboard: "XY",
  imports: [],
  creates: [],
  updating: 0,
  mostUpdating: 0,
  updates: 0,
  calls: [],
};
let currentPage = null;
const emit = (event, payload) => currentPage.evaluate(([e, p]) => window.__emit(e, p), [event, payload]);
const itemOf = (uid) => backend.profiles.items.find((p) => p.uid === uid);
let nextUid = 100;
const ANSWERS = {
  get_zelto_config: () => backend.zelto,
  patch_zelto_config: ({ payload }) => void Object.assign(backend.zelto, payload),
  get_runtime_state: () => ({ mode: "Sidecar", service: "unavailable", serviceUnavailableReason: null, pendingAction: null, sidecarAllowed: true,
    isAdmin: false, opInFlight: false, serviceUsable: false, tunCapable: false, serviceNeedsAttention: false }),
  get_pending_failures: () => [],
  get_sidecar_failure: () => ({ revision: 0, detail: null }),
  get_profiles: () => backend.profiles,
  patch_profiles_config: ({ profiles }) => {
    Object.assign(backend.profiles, profiles);
    return { status: "valid" };
  },
  import_profile: ({ url, option }) => {
    backend.imports.push(option);
    if (backend.imports.length === 1) throw { code: "DOWNLOAD", detail: "connection refused" };
    backend.profiles.items.splice(1, 0, { uid: `i${nextUid++}`, type: "remote", name: "Imported", url, updated: Math.floor(Date.now() / 1000),
      option: {}, extra: { upload: 0, download: 0, total: 50 * GB, expire: 1893456000 } });
  },
  create_profile: ({ item, fileData }) => {
    backend.creates.push({ item, fileData });
    if (item.type === "remote" && !backend.createFailed) {
      backend.createFailed = true;
      throw { code: "DOWNLOAD", detail: "connection refused" };
    }
    backend.profiles.items.splice(1, 0, { ...item, uid: `c${nextUid++}` });
  },
  update_profile: async () => {
    backend.updating++;
    backend.mostUpdating = Math.max(backend.mostUpdating, backend.updating);
    await sleep(120);
    backend.updating--;
    backend.updates++;
  },
  delete_profile: ({ index }) => {
    backend.profiles.items = backend.profiles.items.filter((p) => p.uid !== index);
    if (backend.profiles.current === index) backend.profiles.current = backend.profiles.items[0]?.uid ?? null;
  },
  enhance_profiles: () => ({ status: "valid" }),
  reorder_profile: ({ activeId, overId }) => {
    const items = backend.profiles.items;
    const from = items.findIndex((p) => p.uid === activeId);
    const [moved] = items.splice(from, 1);
    items.splice(items.findIndex((p) => p.uid === overId) + (from <= items.findIndex((p) => p.uid === overId) ? 1 : 0), 0, moved);
  },
  read_profile_file: ({ index }) => backend.files[index] ?? "",
  save_profile_file: async ({ index, fileData }) => {
    if (fileData.includes("refused.example")) {
      await emit("zelto://notice-message", ["config_validate::error", "rule refused by the core"]);
      return { status: "invalid" };
    }
    if (index !== "s1" && index !== "Script") {
      try {
        YAML.parse(fileData);
      } catch (e) {
        await emit("zelto://notice-message", ["config_validate::yaml_syntax_error", String(e.message).split("\n")[0]]);
        return { status: "invalid" };
      }
    }
    backend.files[index] = fileData;
    return { status: "valid" };
  },
  get_next_update_time: () => Math.floor(Date.now() / 1000) + 30 * 60 + 5,
  view_profile: () => null,
  get_network_interfaces: () => ["eth0", "lo"],
  get_runtime_yaml: () => backend.runtimeYaml,
  get_runtime_logs: () => ({ Script: [["log", "hello from the script"], ["exception", "boom"]] }),
  get_clash_info: () => ({ mixed_port: 7897, socks_port: 0, port: 0, server: `127.0.0.1:${corePort}`, secret: SECRET }),
  "plugin:mihomo|close_all_connections": () => null,
  "plugin:fs|read_text_file": ({ path }) => readFileSync(path, "utf8"),
  "plugin:clipboard-manager|read_text": () => backend.clipboard,
  ...QUIET_START,
};
const callsOf = (command) => backend.calls.filter((c) => c.command === command);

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

  const noticeTexts = (page) => page.$$eval(".notice-manager .MuiAlert-message", (els) => els.map((e) => e.textContent));
  const untilNotice = (page, text) => until(`the notice "${text}"`, async () => (await noticeTexts(page)).some((n) => n.includes(text)));
  const card = (page, uid) => page.locator(`[data-testid=profile-card][data-uid="${uid}"]`);
  const menuEntry = async (page, uid, entry) => {
    await card(page, uid).click({ button: "right" });
    await page.click(`[role=menuitem][data-entry=${entry}]`);
  };
  const editorText = (page) => page.$eval("[role=dialog] .monaco-editor .view-lines", (e) => e.innerText.replace(/\u00a0/g, " "));
  const waitEditor = (page) => page.waitForSelector("[role=dialog] .monaco-editor .view-line");
  const closeDialog = async (page, name = "Cancel") => {
    await page.locator("[role=dialog]").getByRole("button", { name, exact: true }).click();
    await until("the closed dialog", async () => !(await page.$("[role=dialog]")));
  };

  const page = await open("/profile");
  currentPage = page;
  await page.waitForSelector("[data-testid=profile-card][data-uid=r20]");
  await page.screenshot({ path: join(outDir, "profiles-grid.png") });
  check((await card(page, "r1").locator("[data-testid=traffic]").textContent()) === "2.00GB / 100GB", "a remote card shows its used and total traffic");
  check((await card(page, "r1").locator("[data-testid=expire]").textContent()) === "2030-01-01", "a remote card shows its expiry date");
  check(!(await page.$("[data-testid=profile-card][data-uid=m1]")), "companion items are not cards");

  // --- the runtime configuration: read-only, schema marks, no editing actions ---
  await page.getByRole("button", { name: "View runtime configuration" }).click();
  await waitEditor(page);
  const buttons = await dialogButtons(page);
  check(JSON.stringify(buttons) === JSON.stringify(["Maximize", "Close"]), `the runtime view offers only Maximize and Close (${buttons})`);
  check((await page.textContent("[role=dialog] h2")).includes("Read only"), "the runtime view's title carries the read-only chip");
  await until("the schema's mark", async () => (await markedLines(page)).length > 0);
  await backendSettled(page, backend.calls);
  const marks = await markedLines(page);
  check(JSON.stringify([...new Set(marks)]) === "[1]", `the wrong-typed known key is marked and the unknown key is not (lines ${marks})`);
  await page.click("[role=dialog] .monaco-editor .view-line");
  await page.keyboard.type("x");
  await page.waitForSelector("text=Cannot edit in read-only editor");
  check(true, "typing in the runtime view shows \"Cannot edit in read-only editor\"");
  await page.screenshot({ path: join(outDir, "profiles-runtime-config.png") });
  await closeDialog(page, "Close");

  // --- a merge file: the unknown top-level key is not marked, the wrong-typed one is ---
  await menuEntry(page, "p1", "extendConfig");
  await waitEditor(page);
  await until("the merge file's mark", async () => (await markedLines(page)).length > 0);
  await backendSettled(page, backend.calls);
  const mergeMarks = [...new Set(await markedLines(page))];
  check(JSON.stringify(mergeMarks) === "[3]", `a merge file marks the wrong-typed key only, not its unknown top-level key (lines ${mergeMarks})`);
  check((await page.textContent("[role=dialog]")).includes("Profile extend config"), "the merge editor shows where it sits in the enhancement order");
  await page.screenshot({ path: join(outDir, "profiles-merge-editor.png") });
  await closeDialog(page);

  // --- a script gets completion for the PAC helpers ---
  await menuEntry(page, "p1", "extendScript");
  await waitEditor(page);
  await page.click("[role=dialog] .monaco-editor .view-line >> nth=1");
  await page.keyboard.press("End");
  await page.keyboard.press("Enter");
  await page.keyboard.type("dnsRes");
  await page.keyboard.press("Control+Space");
  await until("the dnsResolve completion", async () =>
    (await page.$$eval(".suggest-widget .monaco-list-row", (rows) => rows.map((r) => r.getAttribute("aria-label") ?? r.textContent))).some((l) => l.includes("dnsResolve")));
  check(true, "a profile script gets completion for dnsResolve");
  await page.screenshot({ path: join(outDir, "profiles-script-editor.png") });
  await page.keyboard.press("Escape");
  await closeDialog(page);

  // --- the profile's own file: schema marks, paste at three cursors, a refused save keeps the work ---
  backend.files.p1 = "k1: x\nk2: x\nk3: x\n";
  await menuEntry(page, "p1", "editFile");
  await waitEditor(page);
  await checkThreeCursorPaste(page, check);
  await page.keyboard.press("Control+a");
  await page.keyboard.type("bad: a: b");
  const saves = callsOf("save_profile_file").length;
  await page.locator("[role=dialog]").getByRole("button", { name: "Save" }).click();
  await untilNotice(page, "YAML syntax error, changes reverted");
  await backendSettled(page, backend.calls);
  check(callsOf("save_profile_file").length === saves + 1 && !!(await page.$("[role=dialog]")), "a YAML syntax error is notified and the dialog stays open");
  check((await editorText(page)).startsWith("bad: a: b"), `the typed text stays in the editor (${JSON.stringify(await editorText(page))})`);
  check(await page.locator("[role=dialog]").getByRole("button", { name: "Save" }).isEnabled(), "Save stays enabled after a refused save");
  check(backend.files.p1 === "k1: x\nk2: x\nk3: x\n", "the file keeps its previous text");
  await page.screenshot({ path: join(outDir, "profiles-file-editor.png") });
  await page.click("[role=dialog] .monaco-editor .view-line >> nth=0");
  await page.keyboard.press("Control+a");
  await page.keyboard.type("fixed: 1");
  await page.locator("[role=dialog]").getByRole("button", { name: "Save" }).click();
  await until("the closed editor", async () => !(await page.$("[role=dialog]")));
  check(backend.files.p1.startsWith("fixed: 1"), `a corrected text saves and closes (${JSON.stringify(backend.files.p1)})`);

  // --- the global Script: Reset to Default saves nothing until Save; the console lists the entries ---
  await page.dblclick("[data-testid=global-card][data-uid=Script]");
  await waitEditor(page);
  const before = callsOf("save_profile_file").length;
  await page.locator("[role=dialog]").getByRole("button", { name: "Reset to default" }).click();
  await until("the default script", async () => (await editorText(page)).includes("function main(config, profileName)"));
  await backendSettled(page, backend.calls);
  check(callsOf("save_profile_file").length === before && backend.files.Script === "// global script\n", "Reset to Default in the global Script saves nothing until Save");
  await page.screenshot({ path: join(outDir, "profiles-global-script.png") });
  await closeDialog(page);
  await page.locator("[data-testid=global-card][data-uid=Script]").getByRole("button", { name: "Script log" }).click();
  await page.waitForSelector("[data-testid=console-entry]");
  check((await page.$$("[data-testid=console-entry]")).length === 2, "the script console lists the global script's entries");
  await closeDialog(page, "Close");

  // --- visual editors ---
  backend.files.p1 = "proxies:\n  - {name: own-1, type: ss, server: a.example, port: 1, cipher: aes-128-gcm, password: x}\n"
    + "proxy-groups:\n  - {name: Proxy, type: select, proxies: [own-1]}\nrules:\n  - DOMAIN,own.example,DIRECT\n  - MATCH,Proxy\n";
  const rows = (page) => page.$$eval("[data-testid=entry-row]", (els) => els.map((e) => `${e.dataset.category}:${e.dataset.key}`));
  const dialogButton = (page, name) => page.locator("[role=dialog]").getByRole("button", { name, exact: true });
  // A commented rules file saved at once is written from its lists.
  await menuEntry(page, "p1", "editRules");
  await page.waitForSelector("[data-testid=entry-row][data-key='MATCH,Proxy']");
  await sleep(300);
  await dialogButton(page, "Save").click();
  await until("the closed rules editor", async () => !(await page.$("[role=dialog]")));
  check(backend.files.rr1 === "prepend: []\nappend: []\ndelete: []\n", `a commented rules file saved at once loses the comments (${JSON.stringify(backend.files.rr1)})`);
  // Prepended rules are saved in the SeqMap order; a refused save keeps the dialog with the lists.
  await menuEntry(page, "p1", "editRules");
  await page.waitForSelector("[data-testid=rule-content]");
  for (const host of ["b.example", "c.example"]) {
    await page.fill("[data-testid=rule-content]", host);
    await dialogButton(page, "Add to the beginning").click();
  }
  await until("two prepended rows", async () => (await rows(page)).filter((r) => r.startsWith("prepend:")).length === 2);
  check(JSON.stringify((await rows(page)).slice(0, 3)) === JSON.stringify(["prepend:DOMAIN,c.example,DIRECT", "prepend:DOMAIN,b.example,DIRECT", "original:DOMAIN,own.example,DIRECT"]),
    `prepended rules come first, the newest on top (${await rows(page)})`);
  // Dropping a prepended rule on a profile rule leaves the order.
  const src = await page.locator("[data-testid=entry-row][data-key='DOMAIN,b.example,DIRECT']").boundingBox();
  const dst = await page.locator("[data-testid=entry-row][data-key='MATCH,Proxy']").boundingBox();
  await page.mouse.move(src.x + 20, src.y + src.height / 2);
  await page.mouse.down();
  await page.mouse.move(src.x + 30, src.y + src.height / 2 + 8, { steps: 4 });
  await page.mouse.move(dst.x + 20, dst.y + dst.height / 2, { steps: 12 });
  await page.mouse.up();
  await sleep(300);
  check((await rows(page))[1] === "prepend:DOMAIN,b.example,DIRECT", `a prepended rule dropped on a profile rule stays (${await rows(page)})`);
  await page.screenshot({ path: join(outDir, "profiles-rules-editor.png") });
  await page.fill("[data-testid=rule-content]", "refused.example");
  await dialogButton(page, "Add to the beginning").click();
  await page.waitForSelector("[data-testid=entry-row][data-key='DOMAIN,refused.example,DIRECT']");
  await sleep(300);
  await dialogButton(page, "Save").click();
  await untilNotice(page, "Configuration check failed");
  await backendSettled(page, backend.calls);
  check(!!(await page.$("[role=dialog]")) && (await rows(page))[0] === "prepend:DOMAIN,refused.example,DIRECT",
    "a save answered as not valid keeps the dialog open with the edited lists");
  check(backend.files.rr1 === "prepend: []\nappend: []\ndelete: []\n", "the refused rules file keeps its previous text");
  await page.locator("[data-testid=entry-row][data-key='DOMAIN,refused.example,DIRECT'] >> xpath=..").getByRole("button", { name: "remove" }).click();
  await sleep(300);
  await dialogButton(page, "Save").click();
  await until("the closed rules editor", async () => !(await page.$("[role=dialog]")));
  check(backend.files.rr1.startsWith("prepend:\n  - 'DOMAIN,c.example,DIRECT'\n  - 'DOMAIN,b.example,DIRECT'\nappend: []\ndelete: []"),
    `the rules save in the SeqMap order (${JSON.stringify(backend.files.rr1)})`);
  // A Base64 block of share links imports each line.
  await menuEntry(page, "p1", "editProxies");
  await page.waitForSelector("[data-testid=proxy-links]");
  const block = Buffer.from("trojan://pw@x.example:443#Link-A\ntrojan://pw@y.example:443#Link-B\n").toString("base64");
  await page.fill("[data-testid=proxy-links]", block);
  await dialogButton(page, "Add to the beginning").click();
  await until("the imported proxies", async () => (await rows(page)).includes("prepend:Link-B"));
  check(JSON.stringify((await rows(page)).slice(0, 3)) === JSON.stringify(["prepend:Link-A", "prepend:Link-B", "original:own-1"]),
    `a Base64 block of share links imports each line (${await rows(page)})`);
  await page.screenshot({ path: join(outDir, "profiles-proxies-editor.png") });
  await closeDialog(page);
  // The groups editor opens an empty file in visual mode.
  await menuEntry(page, "p1", "editGroups");
  await page.waitForSelector("[data-testid=entry-row][data-key=Proxy]");
  await page.fill("[data-testid=group-name]", "New group");
  await dialogButton(page, "Add to the end").click();
  await page.waitForSelector("[data-testid=entry-row][data-key='New group']");
  await page.screenshot({ path: join(outDir, "profiles-groups-editor.png") });
  await dialogButton(page, "Advanced").click();
  await waitEditor(page);
  await until("the written groups", async () => (await editorText(page)).includes("name: 'New group'"));
  check(true, "the advanced view shows the groups written from the lists");
  await closeDialog(page);

  // --- switching: a click on another card makes it current ---
  await card(page, "r2").click();
  await until("the switch", async () => backend.profiles.current === "r2");
  await page.waitForSelector("[data-testid=profile-card][data-uid=r2][data-selected=true]");
  check(true, "a click on another profile's card makes it current");

  // --- URL import: a text without http(s) is refused; a failed import is retried through the core's proxy ---
  await page.fill("[data-testid=import-url]", "sub.example/no-scheme");
  await page.getByRole("button", { name: "Import", exact: true }).click();
  await untilNotice(page, "Invalid profile URL");
  check(backend.imports.length === 0, "a text without http(s) is refused before any import");
  await page.fill("[data-testid=import-url]", "https://sub.example/new");
  await page.getByRole("button", { name: "Import", exact: true }).click();
  await untilNotice(page, "Import failed, retrying with Clash proxy...");
  await page.waitForSelector("[data-testid=profile-card] >> text=Imported");
  check(JSON.stringify(backend.imports) === JSON.stringify([{ with_proxy: true }, { with_proxy: false, self_proxy: true }]),
    `the retry goes through the core's proxy (${JSON.stringify(backend.imports)})`);
  check((await page.inputValue("[data-testid=import-url]")) === "", "a successful import clears the field");

  // --- dropped files: one ".yml" becomes a local profile, the ".txt" is refused once ---
  writeFileSync(join(home, "dropped.yml"), "proxies: []\n");
  writeFileSync(join(home, "notes.txt"), "hello\n");
  // The import's own reactivation runs after its card shows.
  await until("the import's reactivation", async () => callsOf("enhance_profiles").length >= 1);
  await sleep(500);
  const enhancesBeforeDrop = callsOf("enhance_profiles").length;
  await emit("window://drag-drop", { type: "drop", paths: [join(home, "dropped.yml"), join(home, "notes.txt")] });
  await page.waitForSelector("[data-testid=profile-card] >> text=dropped.yml");
  await backendSettled(page, backend.calls);
  const yamlErrors = (await noticeTexts(page)).filter((n) => n.includes("Only YAML Files Supported")).length;
  check(yamlErrors === 1 && backend.creates.length === 1 && backend.creates[0].fileData === "proxies: []\n",
    `a dropped .yml and .txt create one local profile and one error (${yamlErrors} errors, ${backend.creates.length} creates)`);
  check(callsOf("enhance_profiles").length === enhancesBeforeDrop + 1, `the drop ends with one enhancement (${callsOf("enhance_profiles").length - enhancesBeforeDrop})`);

  // --- Update All: never more than 8 at once ---
  await page.getByRole("button", { name: "Update all profiles" }).click();
  await until("every update", async () => backend.updates >= 21);
  check(backend.mostUpdating <= 8 && backend.mostUpdating >= 2, `Update All runs at most 8 updates at once (${backend.mostUpdating})`);

  // --- delete: the current one is followed by one enhancement, another one by none ---
  const deleteVia = async (uid) => {
    await menuEntry(page, uid, "delete");
    await page.locator("[role=dialog]").getByRole("button", { name: "Confirm" }).click();
    await until(`${uid} gone`, async () => !(await page.$(`[data-testid=profile-card][data-uid=${uid}]`)));
    await backendSettled(page, backend.calls);
  };
  let enhances = callsOf("enhance_profiles").length;
  await deleteVia("r5");
  check(callsOf("enhance_profiles").length === enhances, "deleting another profile is followed by no enhancement");
  enhances = callsOf("enhance_profiles").length;
  await deleteVia("r2");
  check(callsOf("enhance_profiles").length === enhances + 1, "deleting the current profile is followed by one enhancement");

  // --- reorder by dragging a card's handle onto another card ---
  const from = await card(page, "r3").locator("[data-testid=drag-handle]").boundingBox();
  const to = await card(page, "r7").boundingBox();
  await dragBetween(page, [from.x + from.width / 2, from.y + from.height / 2], [to.x + to.width / 2, to.y + to.height / 2]);
  await until("the reorder", async () => callsOf("reorder_profile").length === 1);
  const order = backend.profiles.items.map((p) => p.uid);
  check(callsOf("reorder_profile")[0].args.activeId === "r3" && order.indexOf("r3") > order.indexOf("r7") - 1,
    `a drag reorder lands in the profile list (${JSON.stringify(callsOf("reorder_profile")[0].args)})`);

  // --- the QR dialog ---
  await menuEntry(page, "r1", "shareQrCode");
  await page.waitForSelector("[data-testid=qr-code] svg");
  check((await page.getAttribute("[data-testid=qr-code]", "data-payload")) === "https://sub1.example/s?name=Remote%201", "the QR code encodes the URL with the name");
  await page.screenshot({ path: join(outDir, "profiles-qr.png") });
  await closeDialog(page, "Close");

  // --- the form: a remote create that fails is retried through the core's proxy ---
  await page.getByRole("button", { name: "New", exact: true }).click();
  await page.waitForSelector("[data-testid=profile-form]");
  await page.getByLabel("Subscription URL").fill("https://sub.example/form");
  await page.getByLabel("Update interval").fill("1439");
  check(!!(await page.$("[data-testid=frequent-update]")), "an interval of 1439 minutes warns");
  await page.screenshot({ path: join(outDir, "profiles-form.png") });
  await page.getByLabel("Update interval").fill("1440");
  check(!(await page.$("[data-testid=frequent-update]")), "an interval of 1440 minutes does not warn");
  await page.locator("[role=dialog]").getByRole("button", { name: "Save" }).click();
  await untilNotice(page, "Profile creation succeeded with Clash proxy");
  const formCreates = backend.creates.filter((c) => c.item.type === "remote");
  check(formCreates.length === 2 && formCreates[1].item.option.self_proxy === true && formCreates[1].item.option.with_proxy === false,
    `a first remote create that fails is retried through the core's proxy (${JSON.stringify(formCreates.map((c) => c.item.option))})`);

  // --- batch mode ---
  await page.getByRole("button", { name: "Batch operations" }).click();
  await card(page, "r1").locator("input[type=checkbox]").check();
  await card(page, "r3").locator("input[type=checkbox]").check();
  check((await page.textContent("[data-testid=batch-summary]")).startsWith("2 selected"), "batch mode counts the selection");
  await page.screenshot({ path: join(outDir, "profiles-batch.png") });
  await page.getByRole("button", { name: "Delete selected" }).click();
  await until("the batch delete", async () => !itemOf("r1") && !itemOf("r3"));
  check(true, "batch delete removes the selected profiles");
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

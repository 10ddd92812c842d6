// The proxies and connections pages in Debian's headless Chromium against the stand-in core as a
// process. The proxy view, the profiles and the settings answer from a model in this script, which
// reaches states the program does not give on demand (a core mode handed on that the page does not
// know, an unreadable proxy view, no profile at all); the controller commands go through to the
// stand-in, so a
// selection, a delay test, a provider update or a close reaches it, and its streams feed the page.
// Saves screenshots of both pages.
// Usage: node core-pages.mjs DIST_DIR CORE_PROGRAM OUT_DIR
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { checks } from "./checks.mjs";
import { launchChromium } from "./chromium.mjs";
import { controllerCommands, proxyView } from "./proxy-view-model.mjs";
import { filterSortAndReload, stickyHeader } from "./proxies-steps.mjs";
import { serveDist } from "./serve-dist.mjs";
import { QUIET_START, backendSettled, exposeBackend, installBridge } from "./standin-bridge.mjs";
import { coreClient, sleep, startStandin, until } from "./standin-core.mjs";

const [dist, coreProgram, outDir] = process.argv.slice(2);
if (!dist || !coreProgram || !outDir) {
  console.error("usage: core-pages.mjs DIST_DIR CORE_PROGRAM OUT_DIR");
  process.exit(2);
}
const { check, finish } = checks("core pages");

// --- the stand-in core: named delays, a failing provider, a mode the page does not know ---
const home = mkdtempSync(join(tmpdir(), "tolvane-pages-"));
const SECRET = "core-pages-secret";
mkdirSync(join(home, "providers"));
writeFileSync(join(home, "providers", "sub.yaml"), "proxies:\n  - {name: sub-1 ~80, type: vless, server: 127.0.0.1, port: 443, uuid: 00000000-0000-0000-0000-000000000000}\n");
writeFileSync(join(home, "providers", "bad.yaml"), "proxies:\n  - {name: bad-1, type: vless, server: 127.0.0.1, port: 443, uuid: 00000000-0000-0000-0000-000000000000}\n");
const many = Array.from({ length: 30 }, (_, i) => `  - {name: "N${String(i).padStart(2, "0")} ~${100 + i * 17}", type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: x}`);
writeFileSync(join(home, "config.yaml"), `mixed-port: 0
external-controller: 127.0.0.1:0
secret: ${SECRET}
mode: rule
proxies:
  - {name: "HK ~120", type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: x, udp: true}
  - {name: "JP ~timeout", type: vmess, server: 127.0.0.1, port: 443, uuid: 00000000-0000-0000-0000-000000000000}
  - {name: "US ~error", type: trojan, server: 127.0.0.1, port: 443, password: x}
${many.join("\n")}
proxy-providers:
  sub: {type: file, path: ./providers/sub.yaml}
  bad: {type: file, path: ./providers/bad.yaml}
proxy-groups:
  - {name: Proxy, type: select, proxies: [Auto, "HK ~120", "JP ~timeout", "US ~error", DIRECT]}
  - {name: Auto, type: url-test, url: "http://127.0.0.1/generate_204", proxies: ["HK ~120", "JP ~timeout", "US ~error"], use: [sub]}
  - {name: Balance, type: load-balance, proxies: ["HK ~120", "JP ~timeout"]}
  - {name: Hidden, type: select, hidden: true, proxies: ["HK ~120"]}
  - {name: Many, type: select, proxies: [${many.map((_, i) => `"N${String(i).padStart(2, "0")} ~${100 + i * 17}"`).join(", ")}]}
rules: ["MATCH,Proxy"]
`);
const core = startStandin(coreProgram, {
  home,
  config: join(home, "config.yaml"),
  env: { TOLVANE_CORE_TEST_ROUTES: "1", TOLVANE_CORE_MODE: "script", TOLVANE_CORE_FAIL_PROVIDER: "bad" },
});
process.on("exit", () => {
  core.child.kill("SIGKILL");
  rmSync(home, { recursive: true, force: true });
});
const corePort = await core.port;
const coreCall = coreClient(corePort, SECRET);
const controller = controllerCommands(coreCall);

// --- the back end's model ---
const backend = {
  zelto: { language: "en", theme_mode: "light", menu_order: [], notice_position: "top-right", traffic_graph: true, proxy_layout_column: 1, auto_close_connection: false },
  profiles: { current: "p1", items: [{ uid: "p1", type: "local", name: "Standin", latency_test_urls: {} }] },
  // What profiles.yaml keeps of the selections: group → node.
  selected: {},
  calls: [],
  providerInfo: { sub: { upload: 200, download: 300, total: 1000, expire: 0 } },
};
const ANSWERS = {
  get_zelto_config: () => backend.zelto,
  patch_zelto_config: ({ payload }) => void Object.assign(backend.zelto, payload),
  get_runtime_state: () => ({ mode: "Sidecar", service: "unavailable", serviceUnavailableReason: null, pendingAction: null, sidecarAllowed: true,
    isAdmin: false, opInFlight: false, serviceUsable: false, tunCapable: false, serviceNeedsAttention: false }),
  get_pending_failures: () => [],
  get_sidecar_failure: () => ({ revision: 0, detail: null }),
  get_profiles: () => backend.profiles,
  patch_profile: ({ index, profile }) => {
    const item = backend.profiles.items.find((p) => p.uid === index);
    Object.assign(item, profile);
  },
  record_selected_node: ({ groupName, node }) => void (backend.selected[groupName] = node),
  forget_selected_node: ({ groupName }) => void delete backend.selected[groupName],
  restart_core: () => null,
  get_proxy_view: async () => {
    if (backend.viewFails) throw { code: "CORE", detail: "core controller not reachable" };
    const view = await proxyView(coreCall);
    for (const p of view.providers) if (backend.providerInfo[p.name]) p.subscriptionInfo = backend.providerInfo[p.name];
    return view;
  },
  patch_clash_mode: ({ payload }) => coreCall("PATCH", "/configs", { mode: payload }),
  get_clash_info: () => ({ mixed_port: 7897, socks_port: 0, port: 0, server: `127.0.0.1:${corePort}`, secret: SECRET }),
  get_clash_logs: () => [],
  ...QUIET_START,
};
for (const [name, run] of Object.entries(controller)) ANSWERS[`plugin:mihomo|${name}`] = run;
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
  const noticeTexts = (page) => page.$$eval(".notice-manager .MuiAlert-message", (els) => els.map((e) => e.textContent));
  const modeNow = async () => (await coreCall("GET", "/configs")).mode;

  // --- proxies: the unknown mode is answered with "rule" once ---
  let page = await open("/proxies");
  await page.waitForSelector("[data-testid=sticky-header] [data-testid=proxy-group-header]");
  await until("the mode reset", async () => (await modeNow()) === "rule");
  await backendSettled(page, backend.calls);
  const modePatches = callsOf("patch_clash_mode");
  check(modePatches.length === 1 && modePatches[0].args.payload === "rule", `mode "script" is answered with "rule" once (${JSON.stringify(modePatches.map((c) => c.args))})`);
  const headers = async (p = page) => p.$$eval("[data-testid=proxy-list] [data-testid=proxy-group-header]", (els) => [...new Set(els.map((e) => e.dataset.group))]);
  const shown = await headers();
  check(JSON.stringify(shown) === JSON.stringify(["Proxy", "Auto", "Balance", "Many"]), `rule mode shows the groups but the hidden one (${shown})`);
  const nav = await page.$$eval("[data-testid=group-navigator] button", (els) => els.map((e) => e.getAttribute("aria-label")));
  check(!nav.includes("Hidden") && nav.length === 4, `the navigator has a button per shown group (${nav})`);

  // --- a Selector member click reaches the stand-in and is remembered; a LoadBalance click sends nothing ---
  const header = (name, p = page) => stickyHeader(p, name);
  await header("Proxy").click();
  await page.waitForSelector("[data-testid=proxy-member][data-group=Proxy][data-member='HK ~120']");
  await page.click("[data-testid=proxy-member][data-group=Proxy][data-member='HK ~120']");
  await until("the new selection at the stand-in", async () => (await coreCall("GET", "/proxies/Proxy")).now === "HK ~120");
  await page.waitForSelector("[data-testid=proxy-member][data-group=Proxy][data-member='HK ~120'][data-selected=true]");
  await until("the remembered selection", async () => backend.selected.Proxy === "HK ~120");
  check(true, "a Selector member click reaches the stand-in, the view shows the new now, and the back end remembers it");
  await header("Balance").click();
  await page.waitForSelector("[data-testid=proxy-member][data-group=Balance][data-member='JP ~timeout']");
  const selects = callsOf("plugin:mihomo|select_node_for_group").length;
  await page.click("[data-testid=proxy-member][data-group=Balance][data-member='JP ~timeout']");
  await backendSettled(page, backend.calls);
  check(callsOf("plugin:mihomo|select_node_for_group").length === selects, "a LoadBalance member click sends nothing");
  await header("Balance").click();

  // --- a group test shows the named delays, "Timeout" and "Error" ---
  await header("Auto").click();
  await page.waitForSelector("[data-testid=proxy-member][data-member='sub-1 ~80']");
  await header("Auto").getByRole("button", { name: "Test delays" }).click();
  const delayOf = (name) => page.$eval(`[data-testid=proxy-list] [data-testid=proxy-member][data-group=Auto][data-member='${name}']`, (e) => e.querySelector("[data-testid=member-delay]")?.textContent ?? "");
  // The probes go out staggered, so the provider's member may answer after the group's own members.
  await until("the group's delays", async () => (await delayOf("HK ~120")) === "120" && (await delayOf("US ~error")) === "Error"
    && (await delayOf("sub-1 ~80")) === "80");
  // A row shows no delay for a time-out (0); the cards below do.
  check((await delayOf("sub-1 ~80")) === "80" && (await delayOf("JP ~timeout")) === "",
    "a group test shows the fixture's values and Error, the provider's member too");
  await page.screenshot({ path: join(outDir, "proxies-rule-1col.png") });

  // --- a typed test URL is saved for the profile once ---
  await header("Auto").getByRole("button", { name: "Delay test URL" }).click();
  const url = header("Auto").locator("[data-testid=test-url-input]");
  await url.fill("http://127.0.0.1/other_204");
  await url.press("Enter");
  await until("the saved URL", async () => backend.profiles.items[0].latency_test_urls?.Auto === "http://127.0.0.1/other_204");
  const saves = callsOf("patch_profile").length;
  await url.fill("http://127.0.0.1/other_204");
  await url.press("Enter");
  await backendSettled(page, backend.calls);
  check(callsOf("patch_profile").length === saves && saves === 1, `a typed test URL is saved for the profile once (${saves} saves)`);
  // Hiding the input keeps the saved URL: no other copy of the header writes an older one back.
  await header("Auto").getByRole("button", { name: "Delay test URL" }).click();
  await backendSettled(page, backend.calls);
  check(backend.profiles.items[0].latency_test_urls.Auto === "http://127.0.0.1/other_204" && callsOf("patch_profile").length === saves,
    `hiding the URL input keeps the saved URL (${backend.profiles.items[0].latency_test_urls.Auto}, ${callsOf("patch_profile").length} saves)`);
  await header("Auto").getByRole("button", { name: "Delay test URL" }).click();
  await url.fill("ftp://nope");
  await url.press("Enter");
  await header("Auto").getByRole("button", { name: "Test delays" }).click();
  await until("the invalid URL warning", async () => (await noticeTexts(page)).includes("Test URL must start with http:// or https://"));
  check(true, "an invalid test URL warns and stops the test");
  await url.fill("http://127.0.0.1/other_204");
  await url.press("Enter");

  // --- dragging a header's name block onto its tool block moves the tools to the left ---
  const nameBox = await header("Balance").locator("[data-header-block=name]").boundingBox();
  const toolBox = await header("Balance").locator("[data-header-block=tools]").boundingBox();
  const patches = callsOf("patch_zelto_config").length;
  await page.mouse.move(nameBox.x + 20, nameBox.y + nameBox.height / 2);
  await page.mouse.down();
  await page.mouse.move(nameBox.x + 60, nameBox.y + nameBox.height / 2, { steps: 4 });
  await page.mouse.move(toolBox.x + 10, toolBox.y + toolBox.height / 2, { steps: 8 });
  await page.mouse.up();
  await until("the new side", async () => backend.zelto.proxy_group_tools_position === "left");
  const swapped = await header("Balance").evaluate((h) => h.firstElementChild.getAttribute("data-header-block"));
  check(swapped === "tools" && callsOf("patch_zelto_config").length === patches + 1 && !(await page.$("[data-testid=proxy-member][data-group=Balance]")),
    `a drop of the name block on the tool block moves the tools to the left without toggling the group (${swapped})`);
  backend.zelto.proxy_group_tools_position = "right";

  // --- filters and sorting, then a reload restores them and the scroll position ---
  const reopened = await filterSortAndReload(page);
  const names = reopened.names;
  check(names.every((n, i) => n.startsWith("N1") && (i === 0 || Number(/~(\d+)/.exec(names[i - 1])[1]) <= Number(/~(\d+)/.exec(n)[1]))),
    `the filter keeps N1x and the delay sort orders them (${names.join(", ")})`);
  const heads = reopened.heads.p1;
  check(reopened.restored && heads.Many.open && heads.Many.filterText === "N1" && heads.Many.sortType === 1 && heads.Auto.open,
    `reopening restores open groups, filters, sorts (${JSON.stringify(heads.Many)}) and the scroll position (${reopened.top} ${reopened.scrollNote})`);
  check(reopened.refiltered, "the restored filter applies");

  // --- 4 columns ---
  await page.close();
  backend.zelto.proxy_layout_column = 6;
  page = await open("/proxies", 1500);
  await page.waitForSelector("[data-testid=proxy-member]");
  const perRow = await page.$eval("[data-testid=proxy-list] [data-testid=proxy-member]", (e) => getComputedStyle(e.parentElement).gridTemplateColumns.split(" ").length);
  check(perRow === 4, `setting 6 at 1500 px gives 4 columns (${perRow})`);
  await page.locator("[data-testid=proxy-list]").evaluate((e) => (e.scrollTop = 0));
  await header("Auto").getByRole("button", { name: "Test delays" }).click();
  const cardDelay = (name) => page.$eval(`[data-testid=proxy-list] [data-testid=proxy-member][data-group=Auto][data-member='${name}']`, (e) => e.querySelector("[data-testid=member-delay]")?.textContent ?? "");
  await until("the cards' delays", async () => (await cardDelay("JP ~timeout")) === "Timeout" && (await cardDelay("HK ~120")) === "120");
  check(true, "a card shows Timeout for a member that never answered");
  await sleep(300);
  await page.screenshot({ path: join(outDir, "proxies-rule-4col.png") });

  // --- the provider dialog: usage, and Update All with one failing provider ---
  await page.getByRole("button", { name: "Proxy Provider" }).click();
  await page.waitForSelector("[data-testid=proxy-provider]");
  const percent = await page.getAttribute("[data-provider=sub] [data-testid=provider-usage]", "data-percent");
  check(percent === "51", `a provider with total 1000 and used 500 shows 51 % (${percent})`);
  await page.waitForFunction(() => getComputedStyle(document.querySelector(".MuiDialog-container")).opacity === "1");
  await page.screenshot({ path: join(outDir, "proxies-providers.png") });
  const updatesBefore = callsOf("plugin:mihomo|update_proxy_provider").length;
  await page.getByRole("button", { name: "Update All" }).click();
  await until("the failure notice", async () => (await noticeTexts(page)).some((t) => t.startsWith("Failed to update provider bad")));
  // The failure and the success notice are shown in one step once every update has answered.
  await backendSettled(page, backend.calls);
  const texts = await noticeTexts(page);
  const updated = callsOf("plugin:mihomo|update_proxy_provider").slice(updatesBefore).map((c) => c.args.providerName).sort();
  check(JSON.stringify(updated) === JSON.stringify(["bad", "sub"]) && !texts.includes("All providers updated") && texts.filter((t) => t.startsWith("Failed")).length === 1,
    `Update All updates the rest and shows only the failure (${updated}; ${texts.join(" | ")})`);
  await page.keyboard.press("Escape");

  // --- global mode: the tool row and the members without headers ---
  await page.getByRole("button", { name: "Global" }).click();
  await page.waitForSelector("[data-testid=global-tools]");
  check((await headers()).length === 0 && (await page.$$("[data-testid=proxy-member]")).length > 0, "global mode shows the tool row and members without headers");
  await page.screenshot({ path: join(outDir, "proxies-global.png") });
  await page.getByRole("button", { name: "Rule" }).click();
  await until("rule mode", async () => (await modeNow()) === "rule");
  await page.close();

  // --- error paths: the proxy view cannot be read; no profile at all ---
  backend.viewFails = true;
  page = await open("/proxies");
  // Before the restart: the view's fresh read shows the loading state until it fails; its retries
  // then leave the empty state and its buttons in place.
  const logsButton = await page
    .waitForSelector("[data-testid=proxies-empty][data-reason=core-unavailable]:has(button:has-text('Restart Core')):has(button:has-text('Open Logs Folder'))")
    .then(() => true, () => false);
  const restarts = callsOf("restart_core").length;
  await page.getByRole("button", { name: "Restart Core" }).click();
  await until("the restart", async () => callsOf("restart_core").length === restarts + 1);
  check(logsButton, "an unreadable proxy view shows core-unavailable with Restart Core and Open Logs Folder");
  await page.screenshot({ path: join(outDir, "proxies-core-unavailable.png") });
  await page.close();
  backend.viewFails = false;
  const profiles = backend.profiles;
  backend.profiles = { current: null, items: [] };
  page = await open("/proxies");
  await page.waitForSelector("[data-testid=proxies-empty][data-reason=no-subscriptions]");
  check(true, "no profile shows no-subscriptions");
  await page.close();
  backend.profiles = profiles;

  // --- connections: the stand-in's three, detail, close one, close all, Clear on the closed list ---
  page = await open("/connections");
  const hosts = async () => page.$$eval("[data-testid=connection-row]", (els) => els.map((e) => e.firstElementChild.textContent));
  await until("the three connections", async () => (await hosts()).length === 3);
  const listed = (await hosts()).sort();
  check(JSON.stringify(listed) === JSON.stringify(["example.test:443", "updates.example.test:443", "video.example.test:80"]), `the stand-in's three connections are listed (${listed})`);
  check(!(await page.$("button:has-text('Clear')")), "no Clear on the Active list");
  await page.screenshot({ path: join(outDir, "connections-table.png") });
  const firstId = await page.getAttribute("[data-testid=connection-row]", "data-id");
  await page.click(`[data-testid=connection-row][data-id="${firstId}"]`);
  await page.waitForSelector("[data-testid=connection-detail]");
  await page.screenshot({ path: join(outDir, "connections-detail.png") });
  await page.locator("[data-testid=connection-detail]").getByRole("button", { name: "Close Connection" }).click();
  await until("the close at the stand-in", async () => (await coreCall("GET", "/test/closed")).closed.includes(firstId));
  await until("two rows", async () => (await hosts()).length === 2);
  check(true, "closing one connection reaches the stand-in and the row leaves");
  await page.click("button[data-list=closed]");
  await page.waitForSelector("button:has-text('Clear')");
  check((await hosts()).length === 1, "the closed list holds it, with Clear");
  await page.click("button[data-list=active]");
  await page.click("button[aria-label='List view']");
  await page.waitForSelector("[data-testid=connection-item]");
  await page.screenshot({ path: join(outDir, "connections-list.png") });
  const closeAlls = (await coreCall("GET", "/test/closed")).closeAll;
  await page.getByRole("button", { name: "Close All" }).click();
  await until("close all at the stand-in", async () => (await coreCall("GET", "/test/closed")).closeAll === closeAlls + 1);
  await until("an empty active list", async () => (await page.$$("[data-testid=connection-item]")).length === 0);
  check((await page.textContent("main, body")).includes("Empty"), "Close All reaches the stand-in and the active list shows its empty state");
  await page.screenshot({ path: join(outDir, "connections-empty.png") });
  await page.click("button[data-list=closed]");
  await until("three closed", async () => (await page.$$("[data-testid=connection-item]")).length === 3);
  await page.click("button:has-text('Clear')");
  await until("the cleared list", async () => (await page.$$("[data-testid=connection-item]")).length === 0);
  check(!(await page.$("button:has-text('Clear')")), "Clear empties the closed list and goes");
  await page.click("button[aria-label='Table view']");
  await page.close();

  check(errors.length === 0, `no page errors ${errors.join("; ")}`);
} catch (e) {
  check(false, String(e?.stack ?? e));
  for (const p of context.pages()) await p.screenshot({ path: join(outDir, "core-pages-failure.png") }).catch(() => {});
} finally {
  await closeChromium();
  server.close();
  core.child.kill("SIGTERM");
  await core.ended;
  rmSync(home, { recursive: true, force: true });
}
finish();

// The proxies, connections, rules and logs pages against the real back end: the program in its
// headless shell in a private home, its own Sidecar core (the stand-in, with its page knobs: a mode
// the page does not know, a failing proxy and rule provider, a provider's subscription usage, and
// its test routes) and a loopback subscription server of this script. Every command goes through the
// program; what must reach the core is read back from the stand-in's own record on the program's
// controller pipe, and what the program must keep from "profiles.yaml".
// Saves OUT_DIR/program-proxies-rule-1col.png, program-proxies-rule-4col.png,
// program-proxies-global.png, program-proxies-providers.png, program-connections-table.png,
// program-connections-list.png, program-rules.png, program-rule-providers.png and program-logs.png.
// Usage: node core-pages-program.mjs PROGRAM OUT_DIR
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { request } from "node:http";
import { join } from "node:path";
import YAML from "yaml";
import { checks } from "./checks.mjs";
import { launchChromium } from "./chromium.mjs";
import { freePort } from "./loopback-server.mjs";
import { bridgeInvoke, callsSettled, importThroughPage, privateProgramHome, serveSubscription, startHeadlessProgram, watchedPage } from "./program-process.mjs";
import { filterSortAndReload, stickyHeader } from "./proxies-steps.mjs";
import { sleep, until } from "./standin-core.mjs";

const [program, outDir] = process.argv.slice(2);
if (!program || !outDir) {
  console.error("usage: core-pages-program.mjs PROGRAM OUT_DIR");
  process.exit(2);
}
const { check, finish } = checks("core pages against the program");

const { home, folders, env, children } = privateProgramHome("tolvane-core-pages-program-", "language: en\nproxy_layout_column: 1\nauto_close_connection: false\n", {
  mixedPort: await freePort(),
});

// --- the subscription: named delays, a load-balance and a hidden group, providers, a REJECT-DROP rule ---
const node = (name, rest) => `{name: "${name}", server: 127.0.0.1, ${rest}}`;
const many = Array.from({ length: 30 }, (_, i) => `N${String(i).padStart(2, "0")} ~${100 + i * 17}`);
const vless = "type: vless, port: 443, uuid: 00000000-0000-0000-0000-000000000000";
const subscription = `proxies:
  - ${node("HK ~120", "type: ss, port: 8388, cipher: aes-128-gcm, password: x, udp: true")}
  - ${node("JP ~timeout", "type: vmess, port: 443, uuid: 00000000-0000-0000-0000-000000000000, cipher: auto")}
  - ${node("US ~300", "type: trojan, port: 443, password: x")}
${many.map((n) => `  - ${node(n, "type: ss, port: 8388, cipher: aes-128-gcm, password: x")}`).join("\n")}
proxy-providers:
  sub: {type: inline, payload: [${node("sub-1 ~80", vless)}]}
  bad: {type: inline, payload: [${node("bad-1", vless)}]}
rule-providers:
  ads: {type: inline, behavior: domain, payload: [ads.example.test]}
  broken: {type: inline, behavior: domain, payload: [broken.example.test]}
proxy-groups:
  - {name: Proxy, type: select, proxies: [Auto, "HK ~120", "JP ~timeout", "US ~300", DIRECT]}
  - {name: Auto, type: url-test, url: "http://127.0.0.1/generate_204", proxies: ["HK ~120", "JP ~timeout", "US ~300"], use: [sub]}
  - {name: Balance, type: load-balance, proxies: ["HK ~120", "JP ~timeout"]}
  - {name: Hidden, type: select, hidden: true, proxies: ["HK ~120"]}
  - {name: Many, type: select, proxies: [${many.map((n) => `"${n}"`).join(", ")}]}
rules:
  - RULE-SET,ads,REJECT-DROP
  - RULE-SET,broken,REJECT
  - DOMAIN,direct.example.test,DIRECT
  - MATCH,Proxy
`;
const { server, url: subscriptionUrl } = await serveSubscription(subscription);

// --- the stand-in core as the program starts it: its knobs ride in the program's environment ---
Object.assign(env, {
  TOLVANE_CORE_TEST_ROUTES: "1",
  TOLVANE_CORE_MODE: "script",
  TOLVANE_CORE_FAIL_PROVIDER: "bad,broken",
  TOLVANE_CORE_PROVIDER_USAGE: "sub:200:300:1000:0",
});
// The core's controller on the program's own pipe, found as the socket in the runtime folder. A
// name that does not fit a socket path there (a long TMPDIR) is shortened to a prefix of it, "-" and
// 32 hex digits of its digest.
const CORE_PIPE = "zelto-mihomo-sidecar-release-";
const isCorePipe = (n) => n.startsWith(CORE_PIPE) || (/^[\w-]+-[0-9a-f]{32}$/.test(n) && CORE_PIPE.startsWith(n.slice(0, -33)));
const corePipe = () => {
  const dir = folders.TOLVANE_RUNTIME_DIR;
  const name = readdirSync(dir).find((n) => isCorePipe(n) && statSync(join(dir, n)).isSocket());
  if (!name) throw new Error(`no core socket in ${dir}: ${readdirSync(dir)}`);
  return join(dir, name);
};
const coreCall = (method, path) =>
  new Promise((resolve, reject) => {
    const req = request({ socketPath: corePipe(), method, path }, (res) => {
      let body = "";
      res.on("data", (d) => (body += d));
      res.on("end", () => (res.statusCode < 300 ? resolve(body ? JSON.parse(body) : null) : reject(new Error(`${path}: ${res.statusCode} ${body}`))));
    });
    req.on("error", reject);
    req.end();
  });
const text = (p) => (existsSync(p) ? readFileSync(p, "utf8") : "");
const profilesYaml = () => YAML.parse(text(join(home, "profiles.yaml")) || "{}") ?? {};
const currentItem = () => {
  const p = profilesYaml();
  return (p.items ?? []).find((i) => i.uid === p.current) ?? {};
};

let started;
const { context, close: closeChromium } = await launchChromium();
try {
  started = await startHeadlessProgram(program, env, children);
  const { page, errors, calls } = await watchedPage(context);
  const target = new URL(started.url);
  const go = async (path) => {
    target.pathname = path;
    await page.goto(target.toString());
  };
  const invoke = bridgeInvoke(page);
  const callsOf = (name) => calls.filter((c) => c === name).length;
  const noticeTexts = () => page.$$eval(".notice-manager .MuiAlert-message", (els) => els.map((e) => e.textContent));
  const closeNotices = async () => {
    for (const b of await page.$$(".notice-manager button[aria-label=Close], .notice-manager .MuiAlert-action button")) await b.click().catch(() => {});
  };

  // --- the subscription imported through the program becomes current and reaches its core ---
  await importThroughPage(page, started.url, subscriptionUrl());
  await until("the imported profile in the core", async () => {
    try {
      return JSON.stringify(await coreCall("GET", "/proxies")).includes("HK ~120");
    } catch {
      return false;
    }
  });
  // A fresh start of the core reports the knob's mode again (a reload keeps the file's).
  await invoke("restart_core");
  await until("the restarted core in mode script", async () => (await coreCall("GET", "/configs").catch(() => ({}))).mode === "script");

  // --- the home page's mode card: with the core's mode unreadable it shows the program's mode ---
  const modeQueriesBefore = callsOf("get_clash_mode");
  await go("/");
  await page.getByTestId("mode-rule").waitFor();
  const pressedModes = () => page.$$eval("[data-testid^=mode-][aria-pressed=true]", (els) => els.map((e) => e.dataset.testid));
  await until("a mode in the mode card", async () => (await pressedModes()).length === 1).catch(() => null);
  const modeQueries = callsOf("get_clash_mode") - modeQueriesBefore;
  const programMode = await invoke("get_clash_mode");
  check(modeQueries >= 1 && JSON.stringify(await pressedModes()) === JSON.stringify([`mode-${programMode}`])
    && (await coreCall("GET", "/configs")).mode === "script",
    `with the core in mode script the mode card falls back to get_clash_mode (${modeQueries} queries, ${await pressedModes()}, ${programMode})`);

  // --- proxies with the core in a mode the client does not know ---
  // The program's controller record refuses the mode (its get_base_config fails on the unknown
  // variant), so the page never reads "script" and cannot answer it with "rule": it takes the
  // missing mode as "rule" and keeps working. Against a back end that hands the mode on, the page
  // answers it once (the browser check on the stand-in alone covers that).
  await go("/proxies");
  await page.waitForSelector("[data-testid=sticky-header] [data-testid=proxy-group-header]");
  const ruleFilled = await page.$eval("button[data-mode=rule]", (b) => b.className.includes("MuiButton-contained"));
  check(ruleFilled && (await coreCall("GET", "/configs")).mode === "script",
    "with the core in mode script the page shows its groups in rule mode");
  const headers = () => page.$$eval("[data-testid=proxy-list] [data-testid=proxy-group-header]", (els) => [...new Set(els.map((e) => e.dataset.group))]);
  const shown = await headers();
  check(JSON.stringify(shown) === JSON.stringify(["Proxy", "Auto", "Balance", "Many"]), `rule mode shows the profile's groups but the hidden one (${shown})`);

  // --- a Selector member click reaches the stand-in and "profiles.yaml"; a LoadBalance click sends nothing ---
  const header = (name) => stickyHeader(page, name);
  const member = (group, name) => `[data-testid=proxy-list] [data-testid=proxy-member][data-group="${group}"][data-member="${name}"]`;
  await header("Proxy").click();
  await page.waitForSelector(member("Proxy", "HK ~120"));
  await page.click(member("Proxy", "HK ~120"));
  await until("the new selection at the stand-in", async () => (await coreCall("GET", "/proxies/Proxy")).now === "HK ~120");
  await page.waitForSelector(`${member("Proxy", "HK ~120")}[data-selected=true]`);
  await until("the selection in profiles.yaml", () => (currentItem().selected ?? []).some((s) => s.name === "Proxy" && s.now === "HK ~120"))
    .catch(() => null);
  check((currentItem().selected ?? []).some((s) => s.name === "Proxy" && s.now === "HK ~120"),
    `a Selector member click reaches the stand-in, the view shows the new now, and "profiles.yaml" keeps it (${JSON.stringify(currentItem().selected)})`);
  await header("Proxy").click();
  await header("Balance").click();
  await page.waitForSelector(member("Balance", "JP ~timeout"));
  const balanceBefore = (await coreCall("GET", "/proxies/Balance")).now;
  const selectsBefore = callsOf("plugin:mihomo|select_node_for_group") + callsOf("plugin:mihomo|unfixed_proxy");
  await page.click(member("Balance", "JP ~timeout"));
  await callsSettled(page, calls);
  check(callsOf("plugin:mihomo|select_node_for_group") + callsOf("plugin:mihomo|unfixed_proxy") === selectsBefore
    && (await coreCall("GET", "/proxies/Balance")).now === balanceBefore, "a LoadBalance member click sends nothing");
  await header("Balance").click();

  // --- a group test shows the fixture's values (rows), and "Timeout" on the cards below ---
  await header("Auto").click();
  await page.waitForSelector(member("Auto", "sub-1 ~80"));
  await header("Auto").getByRole("button", { name: "Test delays" }).click();
  const delayOf = (group, name) => page.$eval(member(group, name), (e) => e.querySelector("[data-testid=member-delay]")?.textContent ?? "").catch(() => "");
  await until("the group's delays", async () => (await delayOf("Auto", "HK ~120")) === "120" && (await delayOf("Auto", "US ~300")) === "300"
    && (await delayOf("Auto", "sub-1 ~80")) === "80").catch(() => null);
  check((await delayOf("Auto", "HK ~120")) === "120" && (await delayOf("Auto", "US ~300")) === "300" && (await delayOf("Auto", "sub-1 ~80")) === "80",
    `a group test shows the fixture's values, the provider's member too (${await delayOf("Auto", "HK ~120")}, ${await delayOf("Auto", "US ~300")}, ${await delayOf("Auto", "sub-1 ~80")})`);
  await page.screenshot({ path: join(outDir, "program-proxies-rule-1col.png") });

  // --- a typed test URL is saved for the profile once, in "profiles.yaml" ---
  await header("Auto").getByRole("button", { name: "Delay test URL" }).click();
  const url = header("Auto").locator("[data-testid=test-url-input]");
  const savesBefore = callsOf("patch_profile");
  await url.fill("http://127.0.0.1/other_204");
  await url.press("Enter");
  await until("the URL in profiles.yaml", () => currentItem().latency_test_urls?.Auto === "http://127.0.0.1/other_204").catch(() => null);
  await url.fill("http://127.0.0.1/other_204");
  await url.press("Enter");
  await callsSettled(page, calls);
  check(currentItem().latency_test_urls?.Auto === "http://127.0.0.1/other_204" && callsOf("patch_profile") === savesBefore + 1,
    `a typed test URL is saved for the profile once (${JSON.stringify(currentItem().latency_test_urls)}, ${callsOf("patch_profile") - savesBefore} saves)`);
  await header("Auto").getByRole("button", { name: "Delay test URL" }).click();

  // --- filters and sorts, then reopening restores them, the open groups and the scroll position ---
  const reopened = await filterSortAndReload(page);
  const heads = reopened.heads[profilesYaml().current] ?? {};
  check(reopened.restored && reopened.refiltered && heads.Many?.open && heads.Many?.filterText === "N1" && heads.Many?.sortType === 1 && heads.Auto?.open,
    `reopening restores open groups, filters, sorts (${JSON.stringify(heads.Many)}) and the scroll position (${reopened.top} ${reopened.scrollNote})`);
  const list = page.locator("[data-testid=proxy-list]");

  // --- 4 columns: the cards show "Timeout" for the member that never answers ---
  await invoke("patch_zelto_config", { payload: { proxy_layout_column: 6 } });
  await page.setViewportSize({ width: 1500, height: 800 });
  await page.reload();
  await page.waitForSelector("[data-testid=proxy-member]");
  const perRow = await page.$eval("[data-testid=proxy-list] [data-testid=proxy-member]", (e) => getComputedStyle(e.parentElement).gridTemplateColumns.split(" ").length);
  check(perRow === 4, `setting 6 at 1500 px gives 4 columns (${perRow})`);
  await list.evaluate((e) => (e.scrollTop = 0));
  await header("Auto").getByRole("button", { name: "Test delays" }).click();
  await until("the cards' delays", async () => (await delayOf("Auto", "JP ~timeout")) === "Timeout" && (await delayOf("Auto", "HK ~120")) === "120")
    .catch(() => null);
  check((await delayOf("Auto", "JP ~timeout")) === "Timeout" && (await delayOf("Auto", "HK ~120")) === "120",
    `a group test shows "Timeout" for the member the core times out (${await delayOf("Auto", "JP ~timeout")})`);
  await sleep(300);
  await page.screenshot({ path: join(outDir, "program-proxies-rule-4col.png") });

  // --- providers: the usage, and Update All with one failing provider ---
  await closeNotices();
  await page.getByRole("button", { name: "Proxy Provider" }).click();
  await page.waitForSelector("[data-testid=proxy-provider][data-provider=sub]");
  const percent = await page.getAttribute("[data-provider=sub] [data-testid=provider-usage]", "data-percent").catch(() => null);
  check(percent === "51", `a provider with total 1000 and used 500 shows 51 % (${percent})`);
  await page.waitForFunction(() => getComputedStyle(document.querySelector(".MuiDialog-container")).opacity === "1");
  await page.screenshot({ path: join(outDir, "program-proxies-providers.png") });
  const providerUpdatesBefore = callsOf("plugin:mihomo|update_proxy_provider");
  await page.getByRole("button", { name: "Update All" }).click();
  await until("the failure notice", async () => (await noticeTexts()).some((t) => t.startsWith("Failed to update provider bad"))).catch(() => null);
  // The failure and the success notice are shown in one step once every update has answered.
  await callsSettled(page, calls);
  const texts = await noticeTexts();
  const providerUpdates = callsOf("plugin:mihomo|update_proxy_provider") - providerUpdatesBefore;
  check(providerUpdates >= 2 && texts.filter((t) => t.startsWith("Failed")).length === 1 && texts.some((t) => t.startsWith("Failed to update provider bad"))
    && !texts.includes("All providers updated"), `Update All updates the rest and shows only the failure (${providerUpdates} updates; ${texts.join(" | ")})`);
  await page.keyboard.press("Escape");
  await closeNotices();

  // --- global mode: the tool row and the members without headers ---
  await page.getByRole("button", { name: "Global" }).click();
  await page.waitForSelector("[data-testid=global-tools]");
  check((await headers()).length === 0 && (await page.$$("[data-testid=proxy-member]")).length > 0 && (await coreCall("GET", "/configs")).mode === "global",
    "global mode reaches the core and shows the tool row and members without headers");
  await page.screenshot({ path: join(outDir, "program-proxies-global.png") });
  await page.getByRole("button", { name: "Rule" }).click();
  await until("rule mode", async () => (await coreCall("GET", "/configs")).mode === "rule");
  await page.setViewportSize({ width: 1200, height: 800 });

  // --- connections: the stand-in's three, close one and all, Clear only on a non-empty Closed list ---
  await go("/connections");
  const hosts = () => page.$$eval("[data-testid=connection-row]", (els) => els.map((e) => e.firstElementChild.textContent));
  await until("the three connections", async () => (await hosts()).length === 3).catch(() => null);
  const listed = (await hosts()).sort();
  check(JSON.stringify(listed) === JSON.stringify(["example.test:443", "updates.example.test:443", "video.example.test:80"]),
    `the stand-in's three default connections are listed (${listed})`);
  check(!(await page.$("button:has-text('Clear')")), "no Clear on the Active list");
  await page.screenshot({ path: join(outDir, "program-connections-table.png") });
  const firstId = await page.getAttribute("[data-testid=connection-row]", "data-id");
  await page.click(`[data-testid=connection-row][data-id="${firstId}"]`);
  await page.waitForSelector("[data-testid=connection-detail]");
  await page.locator("[data-testid=connection-detail]").getByRole("button", { name: "Close Connection" }).click();
  await until("the close at the stand-in", async () => (await coreCall("GET", "/test/closed")).closed.includes(firstId)).catch(() => null);
  await until("two rows", async () => (await hosts()).length === 2).catch(() => null);
  check((await coreCall("GET", "/test/closed")).closed.includes(firstId) && (await hosts()).length === 2,
    "closing one connection reaches the stand-in and its row leaves");
  await page.click("button[data-list=closed]");
  const clearShown = await page.waitForSelector("button:has-text('Clear')").then(() => true, () => false);
  check(clearShown && (await hosts()).length === 1, "the Closed list holds it, with Clear");
  await page.click("button[data-list=active]");
  await page.click("button[aria-label='List view']");
  await page.waitForSelector("[data-testid=connection-item]");
  await page.screenshot({ path: join(outDir, "program-connections-list.png") });
  const closeAllsBefore = (await coreCall("GET", "/test/closed")).closeAll;
  await page.getByRole("button", { name: "Close All" }).click();
  await until("close all at the stand-in", async () => (await coreCall("GET", "/test/closed")).closeAll === closeAllsBefore + 1).catch(() => null);
  await until("an empty active list", async () => (await page.$$("[data-testid=connection-item]")).length === 0).catch(() => null);
  check((await coreCall("GET", "/test/closed")).closeAll === closeAllsBefore + 1 && (await page.$$("[data-testid=connection-item]")).length === 0,
    "Close All reaches the stand-in and the Active list empties");
  await page.click("button[data-list=closed]");
  await until("three closed", async () => (await page.$$("[data-testid=connection-item]")).length === 3).catch(() => null);
  await page.click("button:has-text('Clear')");
  await until("the cleared list", async () => (await page.$$("[data-testid=connection-item]")).length === 0).catch(() => null);
  check((await page.$$("[data-testid=connection-item]")).length === 0 && !(await page.$("button:has-text('Clear')")),
    "Clear empties the Closed list and goes with its rows");
  await page.click("button[aria-label='Table view']");

  // --- rules: numbered in the core's order, REJECT-DROP in the error colour; the providers' Update All ---
  await go("/rules");
  await page.waitForSelector("[data-testid=rule-row]");
  const rules = await page.$$eval("[data-testid=rule-row]", (els) => els.map((e) => {
    const policy = e.querySelector("[data-testid=rule-policy]");
    return { text: e.textContent, policy: policy.textContent, colour: getComputedStyle(policy).color };
  }));
  // The light theme's error colour.
  const errorColour = "rgb(255, 59, 48)";
  const drop = rules.find((r) => r.policy === "REJECT-DROP");
  const direct = rules.find((r) => r.policy === "DIRECT");
  check(rules.map((r) => r.policy).join().includes("REJECT-DROP,REJECT,DIRECT,Proxy") && drop?.text.includes("ads") && drop.colour === errorColour
    && direct && direct.colour !== errorColour,
    `the core's rules are listed in order and REJECT-DROP is in the error colour (${JSON.stringify(rules)})`);
  await page.screenshot({ path: join(outDir, "program-rules.png") });
  await closeNotices();
  await page.getByRole("button", { name: "Rule Provider" }).click();
  await page.waitForSelector("[data-testid=rule-provider]");
  await page.waitForFunction(() => getComputedStyle(document.querySelector(".MuiDialog-container")).opacity === "1");
  await page.screenshot({ path: join(outDir, "program-rule-providers.png") });
  const ruleUpdatesBefore = callsOf("plugin:mihomo|update_rule_provider");
  await page.getByRole("button", { name: "Update All" }).click();
  await until("the rule provider failure", async () => (await noticeTexts()).some((t) => t.startsWith("Failed to update provider broken")))
    .catch(() => null);
  await callsSettled(page, calls);
  const ruleTexts = await noticeTexts();
  check(callsOf("plugin:mihomo|update_rule_provider") - ruleUpdatesBefore === 2 && ruleTexts.filter((t) => t.startsWith("Failed")).length === 1
    && ruleTexts.some((t) => t.startsWith("Failed to update provider broken")) && !ruleTexts.includes("All providers updated"),
    `the rule providers' Update All updates the rest and shows only the failure (${ruleTexts.join(" | ")})`);
  await page.keyboard.press("Escape");
  await closeNotices();

  // --- logs: paused, no stream is open; after Clear new entries appear ---
  await go("/logs");
  const logRows = () => page.$$("[data-testid=log-row]").then((r) => r.length);
  await until("log entries", async () => (await logRows()) > 0).catch(() => null);
  const openLogStreams = async () => (await coreCall("GET", "/test/record")).streams.filter((s) => s.kind === "logs" && s.open).length;
  check((await logRows()) > 0 && (await openLogStreams()) >= 1, `the logs page shows the core's live log (${await logRows()} rows)`);
  await page.screenshot({ path: join(outDir, "program-logs.png") });
  await page.getByRole("button", { name: "Pause" }).click();
  await until("the log stream closed at the core", async () => (await openLogStreams()) === 0).catch(() => null);
  // Entries come only over a stream: once the page has sent all it sends after the pause and shown
  // what it had, no new stream was asked for and none is open, the entries stay as they are.
  const logConnects = callsOf("plugin:mihomo|ws_logs");
  await callsSettled(page, calls);
  const pausedRows = await logRows();
  await callsSettled(page, calls);
  check((await openLogStreams()) === 0 && callsOf("plugin:mihomo|ws_logs") === logConnects && (await logRows()) === pausedRows && pausedRows > 0,
    `paused, no log stream is open and the entries stay (${pausedRows} rows)`);
  // Cleared while paused, so that nothing can arrive in between; resuming brings new entries.
  await page.getByRole("button", { name: "Clear" }).click();
  await until("the cleared log", async () => (await logRows()) === 0).catch(() => null);
  const cleared = await logRows();
  await page.getByRole("button", { name: "Resume" }).click();
  await until("new entries after Clear", async () => (await logRows()) > 0).catch(() => null);
  check(cleared === 0 && (await logRows()) > 0, `after Clear the list empties and new entries appear (${cleared}, then ${await logRows()})`);

  await callsSettled(page, calls);
  check(errors.length === 0, `no page errors ${errors.join("; ")}`);
} catch (e) {
  check(false, `${e?.stack ?? e}`);
  for (const p of context.pages()) await p.screenshot({ path: join(outDir, "core-pages-program-failure.png") }).catch(() => {});
} finally {
  await closeChromium();
  server.close();
  started?.child.kill("SIGTERM");
}
finish();

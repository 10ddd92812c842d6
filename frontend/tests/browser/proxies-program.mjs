// The proxies page against the real back end: the program in its headless shell in a temporary
// home, with its own Sidecar (the stand-in core beside it) and its own core-execution lock, process
// list and service manager folders, and a loopback subscription server of this script. The page
// shows the program's proxy view of the imported subscription, switches the core's mode through the
// program (read back from "config.yaml" and the core), tests a group's delays through the program's
// controller client, and the program's own delay probe answers a loopback target and 10000 for an
// address it refuses.
// Saves OUT_DIR/proxies-program.png and proxies-program-global.png.
// Usage: node proxies-program.mjs PROGRAM OUT_DIR
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import YAML from "yaml";
import { checks } from "./checks.mjs";
import { launchChromium } from "./chromium.mjs";
import { freePort } from "./loopback-server.mjs";
import { bridgeInvoke, callsSettled, importThroughPage, privateProgramHome, serveSubscription, startHeadlessProgram, watchedPage } from "./program-process.mjs";
import { until } from "./standin-core.mjs";

const [program, outDir] = process.argv.slice(2);
if (!program || !outDir) {
  console.error("usage: proxies-program.mjs PROGRAM OUT_DIR");
  process.exit(2);
}
const { check, finish } = checks("proxies page against the program");

const { data, home, folders, children } = privateProgramHome("tolvane-proxies-program-", undefined, { mixedPort: await freePort() });

// --- the subscription server, which also answers the delay probe's HEAD ---
const subscription = `proxies:
  - {name: "HK ~120", type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: x}
  - {name: "JP ~timeout", type: vmess, server: 127.0.0.1, port: 443, uuid: 00000000-0000-0000-0000-000000000000, cipher: auto}
  - {name: "US ~300", type: trojan, server: 127.0.0.1, port: 443, password: x}
proxy-groups:
  - {name: Proxy, type: select, proxies: [Auto, "HK ~120", "JP ~timeout", "US ~300", DIRECT]}
  - {name: Auto, type: url-test, url: "http://127.0.0.1/generate_204", proxies: ["HK ~120", "JP ~timeout", "US ~300"]}
rules:
  - MATCH,Proxy
`;
const heads = [];
const { server, port: serverPort, url: subscriptionUrl } = await serveSubscription(subscription, { onHead: (path) => heads.push(path) });

const text = (p) => (existsSync(p) ? readFileSync(p, "utf8") : "");
const baseMode = () => YAML.parse(text(join(home, "config.yaml")) || "{}")?.mode;

// --- the program, headless ---
const env = { ...process.env, XDG_DATA_HOME: data, ...folders };
delete env.TOLVANE_CORE_TEST_VERDICT;
let started;
const { context, close: closeChromium } = await launchChromium();
try {
  started = await startHeadlessProgram(program, env, children);
  const { page, errors, calls } = await watchedPage(context);
  const target = new URL(started.url);
  await importThroughPage(page, started.url, subscriptionUrl());
  const invoke = bridgeInvoke(page);
  const coreMode = async () => (await invoke("plugin:mihomo|get_base_config"))?.mode;

  // The subscription imported through the program becomes current and reaches its core.
  await until("the imported profile in the core", async () => {
    try {
      const proxies = await invoke("plugin:mihomo|get_proxies");
      return JSON.stringify(proxies).includes("HK ~120");
    } catch {
      return false;
    }
  });

  // The proxies page: the program's proxy view orders the groups as the profile does.
  target.pathname = "/proxies";
  await page.goto(target.toString());
  await page.waitForSelector("[data-testid=sticky-header] [data-testid=proxy-group-header]");
  const groups = await page.$$eval("[data-testid=proxy-list] [data-testid=proxy-group-header]", (els) => [...new Set(els.map((e) => e.dataset.group))]);
  check(JSON.stringify(groups) === JSON.stringify(["Proxy", "Auto"]), `the program's view shows the profile's groups in order (${groups})`);
  check(calls.includes("get_proxy_view"), "the page read the view through get_proxy_view");

  // A group's delay test through the program's controller client shows the core's answers.
  const header = (name) => page.locator(`[data-testid=sticky-header] [data-group="${name}"]`);
  await header("Auto").click();
  await page.waitForSelector("[data-testid=proxy-member][data-group=Auto][data-member='HK ~120']");
  await header("Auto").getByRole("button", { name: "Test delays" }).click();
  const delayOf = (name) => page.$eval(`[data-testid=proxy-list] [data-testid=proxy-member][data-group=Auto][data-member='${name}']`,
    (e) => e.querySelector("[data-testid=member-delay]")?.textContent ?? "");
  await until("the group's delays", async () => (await delayOf("HK ~120")) === "120" && (await delayOf("US ~300")) === "300")
    .catch(() => null);
  check((await delayOf("HK ~120")) === "120" && (await delayOf("US ~300")) === "300",
    `the group test shows the core's delays (${await delayOf("HK ~120")}, ${await delayOf("US ~300")})`);
  await page.screenshot({ path: join(outDir, "proxies-program.png") });

  // The mode switch goes through the program: the core takes it and "config.yaml" records it.
  await page.getByRole("button", { name: "Global" }).click();
  await page.waitForSelector("[data-testid=global-tools]");
  await until("global in config.yaml", () => baseMode() === "global").catch(() => null);
  check(baseMode() === "global" && (await coreMode()) === "global" && (await invoke("get_clash_mode")) === "global",
    `Global reaches the core and "config.yaml" (${baseMode()}, ${await coreMode()})`);
  check(calls.includes("patch_clash_mode"), "the page switched through patch_clash_mode");
  await page.screenshot({ path: join(outDir, "proxies-program-global.png") });
  await page.getByRole("button", { name: "Rule" }).click();
  await until("rule in config.yaml", () => baseMode() === "rule").catch(() => null);
  check(baseMode() === "rule" && (await coreMode()) === "rule", "Rule goes back the same way");
  // A mode the core does not know is refused with the command's code; nothing changes.
  const refused = await invoke("patch_clash_mode", { payload: "sideways" }).then(() => null, (e) => e);
  check(refused?.code === "CLASH_MODE_UPDATE_FAILED" && baseMode() === "rule",
    `a mode the core refuses answers CLASH_MODE_UPDATE_FAILED (${JSON.stringify(refused)})`);

  // The program's delay probe: neither system proxy nor TUN is on, so it goes straight to the target.
  const delay = await invoke("test_delay", { url: `http://127.0.0.1:${serverPort}/probe?x=1` });
  check(Number.isInteger(delay) && delay >= 1 && delay < 10000 && heads.includes("/"),
    `test_delay measures a loopback target directly (${delay} ms, ${JSON.stringify(heads)})`);
  const refusedDelay = await invoke("test_delay", { url: "http://127.0.0.1/a b" });
  check(refusedDelay === 10000, `an address with a space answers 10000 (${refusedDelay})`);

  await callsSettled(page, calls);
  check(errors.length === 0, `no page errors ${errors.join("; ")}`);
} catch (e) {
  check(false, `${e?.stack ?? e}`);
} finally {
  await closeChromium();
  server.close();
  started?.child.kill("SIGTERM");
}
finish();

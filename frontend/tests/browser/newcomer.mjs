// The whole product as a newcomer meets it: `make run`'s own start script (scripts/run.sh) in a
// fresh home, the stand-in web API it starts beside the program, and Chromium on the address it
// prints. The page probes the stand-in, registers an account, buys a plan with the balance the
// README says how to give, sees the account's profile imported and the core's proxies; the program
// restarts in place and the same page, with no address typed, comes back signed in; a second start
// prints the running window's address; after quit the page says the program has ended and the
// stand-in web API is gone. Started again at once, while a connection to the ended stand-in is
// still open, the stand-in serves on the same port with the account it had, and the same page is
// signed in and its calls answer. The page is in the program's first language, Chinese, as a
// newcomer meets it. Saves a screenshot of each step under OUT_DIR.
// Usage: node newcomer.mjs REPO BUILD OUT_DIR
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { checks } from "./checks.mjs";
import { launchChromium } from "./chromium.mjs";
import { sleep, until } from "./standin-core.mjs";

const [repo, build, outDir] = process.argv.slice(2);
if (!repo || !build || !outDir) {
  console.error("usage: newcomer.mjs REPO BUILD OUT_DIR");
  process.exit(2);
}
const { check, finish } = checks("Newcomer: make run's start script, the stand-in web API and the page across a restart and a start again");

// A fresh home: every folder of the program and its shell below it. The core's machine-wide
// folders are private too, so that programs of other checks on this machine do not meet this one.
const tmp = mkdtempSync(join(tmpdir(), "tolvane-newcomer-"));
const env = { ...process.env, HOME: join(tmp, "home"), TOLVANE_HEADLESS_TEST_SWITCH: "1" };
for (const name of ["DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "TOLVANE_CORE_TEST_VERDICT"])
  delete env[name];
for (const name of ["TOLVANE_RUNTIME_DIR", "TOLVANE_LOCK_DIR", "TOLVANE_TEMP_DIR", "TOLVANE_PROC_DIR", "TOLVANE_SERVICE_MANAGER_DIR"]) {
  env[name] = join(tmp, name.toLowerCase());
  mkdirSync(env[name], { recursive: true, mode: 0o700 });
}
mkdirSync(env.HOME, { mode: 0o700 });
const runs = new Set();
process.on("exit", () => {
  for (const r of runs) r.child.kill("SIGKILL");
  rmSync(tmp, { recursive: true, force: true });
});

// One `bash scripts/run.sh BUILD`, its output collected.
function makeRun() {
  const child = spawn("bash", [join(repo, "scripts/run.sh"), build], { cwd: repo, env, stdio: ["ignore", "pipe", "pipe"], detached: true });
  const run = { child, out: "", err: "" };
  child.stdout.on("data", (d) => (run.out += d));
  child.stderr.on("data", (d) => (run.err += d));
  run.ended = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  runs.add(run);
  run.ended.then(() => runs.delete(run));
  run.addresses = () => [...run.out.matchAll(/http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+/g)].map((m) => m[0]);
  return run;
}

const shot = (page, name) => page.screenshot({ path: join(outDir, `newcomer-${name}.png`) });
// A connection that asks to be kept after its answer, as a browser's pool keeps its own: open when
// the stand-in ends, so the stand-in's side of it is still closing when the next one binds.
function keptConnection(origin) {
  const { hostname, port } = new URL(origin);
  const socket = connect(Number(port), hostname);
  let got = "";
  return new Promise((resolve, reject) => {
    socket.on("error", reject);
    socket.on("connect", () => socket.write(`GET /v2/config.php?r=1 HTTP/1.1\r\nHost: ${hostname}:${port}\r\n\r\n`));
    socket.on("data", (d) => {
      got += d;
      if (got.includes("app_name")) resolve(socket);
    });
  });
}
const { context, close } = await launchChromium();
let first;
try {
  first = makeRun();
  const address = await until("the window's address", () => first.addresses()[0], 120000).catch((e) => {
    throw new Error(`${e.message}: ${first.out.slice(-2000)}${first.err.slice(-2000)}`);
  });
  const webApi = /stand-in web API serves the account section at (http:\/\/127\.0\.0\.1:\d+)/.exec(first.out)?.[1];
  check(!!webApi, `the start script says where the stand-in web API serves (${webApi})`);
  const base = new URL(address);
  const page = context.pages()[0] ?? (await context.newPage());
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("dialog", (d) => d.dismiss().catch(() => {}));
  await page.setViewportSize({ width: 1200, height: 800 });
  const go = (path) => page.goto(`${base.origin}${path}`);
  const invoke = (command, args = {}) =>
    page.evaluate(([c, a]) => window.__TOLVANE_BRIDGE__.invoke(c, a), [command, args]);

  // 1. The printed address: the first-start probe finds the stand-in among the program's hosts.
  await page.goto(address);
  const probe = page.getByTestId("init-config-dialog");
  await probe.getByText("接口 1/1 配置检查成功").waitFor();
  await shot(page, "1-first-start-probe");
  const hosts = await page.evaluate(() => window.__TOLVANE_API_LIST__);
  check(JSON.stringify(hosts) === JSON.stringify([webApi]), `the program hands the page the stand-in as its API host list (${JSON.stringify(hosts)})`);
  await until("the probe's window closed", async () => (await probe.count()) === 0);

  // 2. Registration at the stand-in.
  await go("/register");
  await until("the domain list", async () => (await page.getByTestId("register-domain").textContent()) === "@tolvane.test");
  await page.getByTestId("register-user").fill("newcomer");
  await page.getByTestId("register-password").fill("newcomer-pass");
  await page.getByTestId("register-password2").fill("newcomer-pass");
  await shot(page, "2-register");
  await page.getByRole("button", { name: "注册", exact: true }).click();
  await page.waitForURL(/\/user$/);
  await page.getByText("newcomer@tolvane.test").first().waitFor();
  await shot(page, "3-user-centre");
  check(true, "the new account is signed in at the user centre");

  // 3. A balance, given the way the README says, and a plan bought with it.
  const readme = readFileSync(join(repo, "README.md"), "utf8");
  const given = /curl -X POST http:\/\/127\.0\.0\.1:PORT\/test\/account .*'(\{[^']*\})'/.exec(readme);
  check(!!given, "the README says how to give an account a balance");
  const body = JSON.parse(given[1].replace("you@tolvane.test", "newcomer@tolvane.test"));
  const balance = await fetch(`${webApi}/test/account`, { method: "POST", body: JSON.stringify(body) }).then((r) => r.json());
  check(balance.status === 200, `the stand-in takes the balance (${JSON.stringify(balance)})`);
  await go("/plans");
  await page.locator("[data-plan='3'] [data-type='month'] [data-testid=buy]").click();
  await page.waitForURL(/\/cart/);
  await page.getByTestId("cart-cost").waitFor();
  const pay = page.getByTestId("pay-button");
  await until("the balance in the cart", async () => (await pay.textContent()) === "余额支付");
  check((await page.getByTestId("pay-note").count()) === 0, "a cart the balance covers has no note of a payment page");
  await shot(page, "4-cart");
  await pay.click();
  await page.waitForURL(/\/order-detail/);
  await until("the completed order", async () => (await page.getByTestId("state-name").textContent().catch(() => "")) === "已完成");
  await shot(page, "5-order-completed");
  check(true, "the plan is bought with the balance");

  // 4. The account's profile imported and the core running it: its proxies on the proxies page.
  const service = async () => ((await invoke("get_profiles")).items ?? []).find((p) => p.name === "TOLVANEVPN");
  await until("the account's profile", async () => !!(await service()));
  const profiles = await invoke("get_profiles");
  check(profiles.current === (await service()).uid, "the account's profile is imported and current");
  await until("the import dialog closed", async () => (await page.locator("[data-testid=init-profile-dialog]").count()) === 0).catch(() => {});
  await go("/proxies");
  const proxies = async () => Object.keys((await invoke("plugin:mihomo|get_proxies")).proxies ?? {});
  await until("the subscription's proxies at the core", async () => (await proxies()).some((n) => !["DIRECT", "REJECT", "GLOBAL"].includes(n)));
  const group = page.locator("[data-testid=proxy-group-header][data-group='TolvaneVPN'] >> visible=true").first();
  await group.waitFor();
  await group.click();
  await page.getByText("TolvaneVPN JP 01").first().waitFor();
  await shot(page, "6-proxies");
  check(true, `the core runs the account's proxies (${(await proxies()).join(", ")})`);

  // 5. A restart in place (the tray's Restart App): the same page comes back, still signed in.
  await go("/user");
  await page.getByText("newcomer@tolvane.test").first().waitFor();
  const reloaded = page.waitForEvent("load", { timeout: 120000 });
  const restart = await fetch(`${base.origin}/test/tray/menu?id=tray_restart_app&token=${base.searchParams.get("token")}`, { method: "POST" });
  check(restart.status === 200, "the tray's restart is chosen");
  await page.locator("#tolvane-run-state[data-view=restarting]").waitFor();
  await shot(page, "7-restarting");
  await reloaded;
  await page.getByText("newcomer@tolvane.test").first().waitFor();
  await shot(page, "8-after-restart");
  check(first.addresses().length === 2 && first.addresses()[1] === address, "the new run serves the same address with the same token");
  check(new URL(page.url()).pathname === "/user" && (await page.locator("#tolvane-run-state").count()) === 0,
    `the same page reloaded itself and is signed in (${page.url()})`);

  // 6. A second start tells where the window is.
  const second = makeRun();
  const secondCode = await second.ended;
  check(secondCode === 0 && second.addresses()[0] === address, `a second start prints the running window's address (${secondCode}: ${second.out.trim()})`);
  check(second.out.includes(`the running start's stand-in web API serves the account section at ${webApi}`), "a second start shares the running start's stand-in");
  const aliveAgain = await fetch(`${base.origin}/ipc/alive?token=${new URL(second.addresses()[0] ?? address).searchParams.get("token")}`);
  check(aliveAgain.status === 204, "the printed token opens the running window");

  // 7. Quit (the tray's Quit): the page says the program has ended; the start script and the
  // stand-in web API end with it.
  const auth = await page.evaluate(() => JSON.parse(localStorage.getItem("tolvanevpn:login_api_auth")).value);
  const orders = await fetch(`${webApi}/v2/api.php?_action=order_getList`, { headers: { Authorization: auth } }).then((r) => r.json());
  const tradeNo = orders.data?.list?.[0]?.trade_no;
  const held = await keptConnection(webApi);
  await fetch(`${base.origin}/test/tray/menu?id=tray_exit&token=${base.searchParams.get("token")}`, { method: "POST" });
  await page.locator("#tolvane-run-state[data-view=ended]").waitFor();
  await shot(page, "9-ended");
  const endedText = await page.locator("#tolvane-run-state").textContent();
  check(endedText.includes("TolvaneVPN 已退出。"), `the page says the program has ended (${endedText})`);
  const code = await Promise.race([first.ended, sleep(60000).then(() => "still running")]);
  check(code === 0, `the start script ends with the program (${code})`);
  const gone = await fetch(`${webApi}/v2/config.php`).then(() => false, () => true);
  check(gone, "the stand-in web API ended with the program");

  // 8. `make run` again at once, the kept connection still open: the stand-in takes its port again
  // with the account it had, and the page, opened at the new address, is signed in and answered.
  const third = makeRun();
  const again = await until("the new run's address", () => third.addresses()[0], 120000).catch((e) => {
    throw new Error(`${e.message}: ${third.out.slice(-2000)}${third.err.slice(-2000)}`);
  });
  const webApiAgain = /stand-in web API serves the account section at (http:\/\/127\.0\.0\.1:\d+)/.exec(third.out)?.[1];
  check(webApiAgain === webApi, `the stand-in serves on its port again (${webApiAgain}; ${third.err.match(/.*(listen|tolvane-web-api).*/g) ?? ""})`);
  check(new URL(again).origin === base.origin, `the window keeps its address, and with it the page's storage (${again})`);
  const pageData = page.waitForResponse((r) => r.url().includes("_action=user_getPageData"));
  await page.goto(again);
  await go("/user");
  await page.getByText("newcomer@tolvane.test").first().waitFor();
  const answered = await (await pageData).json();
  await shot(page, "10-user-centre-after-make-run-again");
  check(answered.status === 200 && answered.data?.plan_name === "标准套餐",
    `the user centre's call answers for the kept sign-in, with the plan bought before (${JSON.stringify(answered).slice(0, 200)})`);
  await go("/order-index");
  await page.locator(`[data-testid=order-row][data-trade='${tradeNo}']`).waitFor();
  await shot(page, "11-orders-after-make-run-again");
  check(!!tradeNo, `the order list shows the order paid before (${tradeNo})`);
  held.destroy();
  const token = new URL(again).searchParams.get("token");
  await fetch(`${base.origin}/test/tray/menu?id=tray_exit&token=${token}`, { method: "POST" });
  const thirdCode = await Promise.race([third.ended, sleep(60000).then(() => "still running")]);
  check(thirdCode === 0, `the new run ends with its program (${thirdCode})`);
  check(errors.length === 0, `no page errors (${errors.join(" | ")})`);
} catch (e) {
  check(false, `${e.message}\n--- run.sh out ---\n${first?.out.slice(-3000)}\n--- err ---\n${first?.err.slice(-2000)}`);
} finally {
  await close();
}
finish();

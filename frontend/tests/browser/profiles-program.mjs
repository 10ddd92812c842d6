// The profiles page against the real back end: the program in its headless shell in a temporary
// home, with its own Sidecar (the stand-in core beside it, its mixed port on a free port and its
// request log on) and its own core-execution lock, process list and service manager folders, and
// the download client's loopback server serving the subscriptions: one that fails the first request
// of each file, one that holds every answer so that parallel downloads overlap. The page imports
// (a refused text, a first failure retried through the core's proxy), takes dropped files through
// the shell's test switch, switches, creates a remote profile through the form with the same retry,
// updates twenty remote profiles together, reorders and deletes; each step is read back from
// "profiles.yaml", the "profiles" folder, the server's record and the core's mixed-port log.
// Saves OUT_DIR/profiles-program*.png.
// Usage: node profiles-program.mjs PROGRAM OUT_DIR
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import YAML from "yaml";
import { launchChromium } from "./chromium.mjs";
import { startLoopbackServer } from "./loopback-server.mjs";
import { startHeadlessProgram, watchedPage } from "./program-process.mjs";
import { dragBetween, pageInvoke, profilePageHelpers, profilesProgramSetup } from "./profiles-checks.mjs";
import { sleep, until } from "./standin-core.mjs";

const { program, outDir, check, finish, tmp, home, env, children, subs } =
  await profilesProgramSetup("profiles-program.mjs", "profiles page against the program", "tolvane-profiles-program-");
const mixedLog = join(tmp, "core-mixed.log");
env.TOLVANE_CORE_MIXED_LOG = mixedLog;
env.TOLVANE_HEADLESS_TEST_SWITCH = "1";

// --- the subscriptions ---
mkdirSync(subs);
const subscription = (node) =>
  `proxies:\n  - {name: ${node}, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: x}\n` +
  `proxy-groups:\n  - {name: Proxy, type: select, proxies: [${node}, DIRECT]}\nrules:\n  - MATCH,Proxy\n`;
const GB = 1024 ** 3;
const serve = (name, extra = {}) => {
  writeFileSync(join(subs, `${name}.yaml`), subscription(`${name}-node`));
  const info = `upload=${extra.upload ?? GB}; download=${extra.download ?? GB}; total=${100 * GB}; expire=1893456000`;
  writeFileSync(join(subs, `${name}.yaml.headers`), JSON.stringify([["subscription-userinfo", info], ["content-disposition", `attachment; filename="${name}.yaml"`]]));
};
for (const name of ["first", "second", "form"]) serve(name);
for (let i = 1; i <= 20; i++) serve(`bulk${i}`);
const flaky = await startLoopbackServer(subs, ["--fail-first", "1"]);
const slow = await startLoopbackServer(subs, ["--hold-ms", "300"]);

// --- what the program writes ---
const profilesFile = () => (existsSync(join(home, "profiles.yaml")) ? YAML.parse(readFileSync(join(home, "profiles.yaml"), "utf8")) : null);
const items = () => (profilesFile()?.items ?? []).filter((i) => i.type === "remote" || i.type === "local");
const itemNamed = (name) => items().find((i) => i.name === name);
const mixedRequests = () => (existsSync(mixedLog) ? readFileSync(mixedLog, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l)) : []);

let child = null;
let out = "";
const { context, close: closeChromium } = await launchChromium();
try {
  const started = await startHeadlessProgram(program, env, children);
  child = started.child;
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (out += d));
  const { page, errors, calls } = await watchedPage(context);
  const base = new URL(started.url);
  const token = base.searchParams.get("token");
  const target = new URL(started.url);
  target.pathname = "/profile";
  await page.goto(target.toString());
  const count = (command) => calls.filter((c) => c === command).length;
  // Waits until no call of `command` has come for a second.
  const settled = async (command) => {
    let seen = -1;
    await until(`the last ${command}`, async () => {
      const now = count(command);
      const still = now === seen;
      seen = now;
      if (!still) await sleep(1000);
      return still;
    });
  };
  const invoke = pageInvoke(page);
  const { card, menuEntry, noticeTexts: notices, untilNotice } = profilePageHelpers(page);
  const importUrl = async (link) => {
    await page.fill("[data-testid=import-url]", link);
    await page.getByRole("button", { name: "Import", exact: true }).click();
  };
  await page.waitForSelector("[data-testid=import-url]");

  // A text without http(s) is refused before anything is imported.
  await importUrl("127.0.0.1/files/first.yaml");
  await untilNotice("Invalid profile URL");
  check(count("import_profile") === 0, "a text without http(s) is refused before any import");

  // The first download fails: the page says so and imports through the core's mixed port, and the
  // card shows the subscription's traffic and expiry.
  await importUrl(flaky.url("first.yaml?token=t0k"));
  await untilNotice("Import failed, retrying with Clash proxy...");
  await untilNotice("Profile imported with Clash proxy");
  const first = await until("the first import in profiles.yaml", () => itemNamed("first.yaml"));
  await card(first.uid).waitFor();
  check((await card(first.uid).locator("[data-testid=traffic]").textContent()) === "2.00GB / 100GB", "the imported card shows the subscription's traffic");
  check((await card(first.uid).locator("[data-testid=expire]").textContent()) === "2030-01-01", "the imported card shows the subscription's expiry");
  check(count("import_profile") === 2, `the failed import was tried once more (${count("import_profile")} imports)`);
  const forwarded = mixedRequests().filter((r) => String(r.target).includes("/files/first.yaml"));
  check(forwarded.length === 1, `the retry went through the core's mixed port (${JSON.stringify(mixedRequests().map((r) => r.target))})`);
  check(profilesFile().current === first.uid, `the first import became current (${profilesFile().current})`);
  check(readFileSync(join(home, "profiles", first.file), "utf8").includes("first-node"), "its file holds the downloaded text");
  check((await page.inputValue("[data-testid=import-url]")) === "", "a successful import clears the field");

  // The second subscription's first request fails as well; then a click on its card switches to it.
  await importUrl(flaky.url("second.yaml"));
  const second = await until("the second import", () => itemNamed("second.yaml"));
  await card(second.uid).waitFor();
  // A switch while the import's own reactivation runs would be answered "busy".
  await settled("enhance_profiles");
  await card(second.uid).click();
  await until("the switch in profiles.yaml", () => profilesFile().current === second.uid);
  await page.waitForSelector(`[data-testid=profile-card][data-uid="${second.uid}"][data-selected=true]`);
  check(count("patch_profiles_config") >= 1, "a click on another card switches through patch_profiles_config");

  // Files dropped on the window: the ".yml" becomes a local profile, the ".txt" one error; one enhancement.
  writeFileSync(join(tmp, "dropped.yml"), "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n");
  writeFileSync(join(tmp, "notes.txt"), "hello\n");
  // The imports' own reactivations end first.
  await settled("enhance_profiles");
  const enhancesBeforeDrop = count("enhance_profiles");
  const localsBefore = items().filter((i) => i.type === "local").length;
  const dropped = await fetch(`${base.origin}/test/window/drop?label=main&token=${token}`, {
    method: "POST",
    body: JSON.stringify({ paths: [join(tmp, "dropped.yml"), join(tmp, "notes.txt")] }),
  });
  check(dropped.status === 200, `the shell takes the drop (${dropped.status})`);
  const local = await until("the dropped profile in profiles.yaml", () => itemNamed("dropped.yml"));
  await card(local.uid).waitFor();
  await until("the drop's enhancement", async () => count("enhance_profiles") > enhancesBeforeDrop);
  await settled("enhance_profiles");
  const yamlErrors = (await notices()).filter((n) => n.includes("Only YAML Files Supported")).length;
  check(yamlErrors === 1, `one "Only YAML Files Supported" error (${yamlErrors})`);
  check(items().filter((i) => i.type === "local").length === localsBefore + 1, "the drop created one local profile");
  check(readFileSync(join(home, "profiles", local.file), "utf8").includes("MATCH,DIRECT"), "the local profile holds the dropped file's text");
  check(count("enhance_profiles") === enhancesBeforeDrop + 1, `the drop ends with one enhancement (${count("enhance_profiles") - enhancesBeforeDrop})`);

  // The form: a remote create whose first download fails is tried once more through the core's proxy.
  await page.getByRole("button", { name: "New", exact: true }).click();
  await page.waitForSelector("[data-testid=profile-form]");
  await page.getByLabel("Name").fill("Made by the form");
  await page.getByLabel("Subscription URL").fill(flaky.url("form.yaml"));
  await page.getByLabel("Update interval").fill("1439");
  check(!!(await page.$("[data-testid=frequent-update]")), "an interval of 1439 minutes warns");
  await page.screenshot({ path: join(outDir, "profiles-program-form.png") });
  await page.getByLabel("Update interval").fill("1440");
  check(!(await page.$("[data-testid=frequent-update]")), "an interval of 1440 minutes does not warn");
  await page.locator("[role=dialog]").getByRole("button", { name: "Save" }).click();
  await untilNotice("Profile creation succeeded with Clash proxy");
  const made = await until("the form's profile in profiles.yaml", () => itemNamed("Made by the form"));
  check(made.option?.update_interval === 1440, `the form's interval is stored (${JSON.stringify(made.option)})`);
  check(mixedRequests().some((r) => String(r.target).includes("/files/form.yaml")), "the form's retry went through the core's mixed port");
  check(count("create_profile") === 3, `one drop and two form creates (${count("create_profile")})`);
  await until("the closed form", async () => !(await page.$("[data-testid=profile-form]")));

  // Update All over twenty more remote profiles (and the three above): never more than 8 downloads at once.
  for (let i = 1; i <= 20; i++) await invoke("import_profile", { url: slow.url(`bulk${i}.yaml`), option: { with_proxy: false } });
  await invoke("get_profiles");
  await page.reload();
  await card(itemNamed("bulk20.yaml").uid).waitFor();
  const before = (await slow.stats()).files;
  check((await slow.stats()).most_in_flight === 1, "the one-by-one imports overlapped nowhere");
  await page.screenshot({ path: join(outDir, "profiles-program-grid.png") });
  await page.getByRole("button", { name: "Update all profiles" }).click();
  await until("twenty updates at the server", async () => (await slow.stats()).files >= before + 20);
  await until("the end of Update All", async () => (await page.$$("[data-testid=profile-card] [aria-label=Refresh][disabled]")).length === 0);
  const { most_in_flight: most } = await slow.stats();
  check(most <= 8 && most >= 2, `Update All runs several updates at once and never more than 8 (${most})`);
  check(count("update_profile") === 23, `every remote profile was updated once (${count("update_profile")})`);

  // A drag of one card's handle onto another card lands in "profiles.yaml".
  const order = () => items().map((i) => i.uid);
  const [a, b] = [itemNamed("bulk2.yaml").uid, itemNamed("bulk5.yaml").uid];
  // Handle onto handle: the dragged card then covers the other one exactly. The list's refetches
  // after the updates end first, so the grid holds still under the pointer.
  await settled("get_profiles").catch(() => null);
  const from = await card(a).locator("[data-testid=drag-handle]").boundingBox();
  const to = await card(b).locator("[data-testid=drag-handle]").boundingBox();
  const moved = order().filter((u) => u !== a);
  moved.splice(order().indexOf(b), 0, a);
  await dragBetween(page, [from.x + from.width / 2, from.y + from.height / 2], [to.x + to.width / 2, to.y + to.height / 2]);
  await until("the reorder in profiles.yaml", () => order().indexOf(a) > order().indexOf(b)).catch(() => null);
  check(JSON.stringify(order()) === JSON.stringify(moved), `the dragged profile takes the place of the one it was dropped on in profiles.yaml (${order().indexOf(a)}, ${order().indexOf(b)})`);

  // The QR dialog of a remote card.
  await menuEntry(first.uid, "shareQrCode");
  await page.waitForSelector("[data-testid=qr-code] svg");
  check((await page.getAttribute("[data-testid=qr-code]", "data-payload")) === `${flaky.url("first.yaml?token=t0k")}&name=first.yaml`,
    "the QR code encodes the URL with the name");
  await page.screenshot({ path: join(outDir, "profiles-program-qr.png") });
  await page.locator("[role=dialog]").getByRole("button", { name: "Close" }).click();
  await until("the closed QR dialog", async () => !(await page.$("[role=dialog]")));

  // Deleting another profile is followed by no enhancement, deleting the current one by one.
  const deleteVia = async (uid) => {
    await menuEntry(uid, "delete");
    await page.locator("[role=dialog]").getByRole("button", { name: "Confirm" }).click();
    await until(`${uid} gone`, async () => !(await page.$(`[data-testid=profile-card][data-uid="${uid}"]`)));
    await until(`${uid} gone from profiles.yaml`, () => !items().some((i) => i.uid === uid));
    await settled("enhance_profiles");
  };
  let enhances = count("enhance_profiles");
  await deleteVia(first.uid);
  check(count("enhance_profiles") === enhances, `deleting another profile is followed by no enhancement (${count("enhance_profiles") - enhances})`);
  check(!existsSync(join(home, "profiles", first.file)), "the deleted profile's file is gone");
  check(profilesFile().current === second.uid, "the current profile stays");
  enhances = count("enhance_profiles");
  await deleteVia(second.uid);
  check(count("enhance_profiles") === enhances + 1, `deleting the current profile is followed by one enhancement (${count("enhance_profiles") - enhances})`);

  // Batch mode: two selected profiles deleted together.
  await page.getByRole("button", { name: "Batch operations" }).click();
  const [c, d] = [itemNamed("bulk7.yaml").uid, itemNamed("bulk8.yaml").uid];
  await card(c).locator("input[type=checkbox]").check();
  await card(d).locator("input[type=checkbox]").check();
  check((await page.textContent("[data-testid=batch-summary]")).startsWith("2 selected"), "batch mode counts the selection");
  await page.screenshot({ path: join(outDir, "profiles-program-batch.png") });
  await page.getByRole("button", { name: "Delete selected" }).click();
  await until("the batch delete in profiles.yaml", () => !items().some((i) => i.uid === c || i.uid === d));
  check(true, "batch delete removes the selected profiles");

  check(errors.length === 0, `no page errors ${errors.join("; ")}`);
} catch (e) {
  check(false, `${e?.stack ?? e}\n--- program output ---\n${out.slice(-3000)}`);
  for (const p of context.pages()) await p.screenshot({ path: join(outDir, "profiles-program-failure.png") }).catch(() => {});
} finally {
  await closeChromium();
  child?.kill("SIGTERM");
}
finish();

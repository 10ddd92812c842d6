// The unlock page against the real back end: the program in its headless shell with its own
// Sidecar (the stand-in core, whose mixed port refuses every destination outside loopback, so every
// check ends in a failure status without leaving the machine). Before any test the page shows one
// card per listed service; Test All fills every card through the progress channel and stores the
// list; a reload shows the stored results; a single check updates its own card only.
// Saves OUT_DIR/unlock-program.png.
// Usage: node unlock-program.mjs PROGRAM OUT_DIR
import { join } from "node:path";
import { checks } from "./checks.mjs";
import { launchChromium } from "./chromium.mjs";
import { freePort } from "./loopback-server.mjs";
import { privateProgramHome, startHeadlessProgram, watchedPage } from "./program-process.mjs";
import { until } from "./standin-core.mjs";

const [program, outDir] = process.argv.slice(2);
if (!program || !outDir) {
  console.error("usage: unlock-program.mjs PROGRAM OUT_DIR");
  process.exit(2);
}
const { check, finish } = checks("unlock page against the program");
const { env, children } = privateProgramHome("tolvane-unlock-program-", undefined, { mixedPort: await freePort() });

let child = null;
let out = "";
const { context, close } = await launchChromium();
try {
  let url;
  ({ child, url } = await startHeadlessProgram(program, env, children));
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (out += d));
  const { page, errors, calls } = await watchedPage(context);
  const target = new URL(url);
  target.pathname = "/unlock";
  await page.goto(target.toString());
  const bridge = (command, args = {}) => page.evaluate(([c, a]) => window.__TOLVANE_BRIDGE__.invoke(c, a), [command, args]);
  await page.waitForFunction(() => !!window.__TOLVANE_BRIDGE__, null);
  const listed = await bridge("get_unlock_items");
  const names = listed.map((i) => i.name).sort((a, b) => a.localeCompare(b));
  await until("one card per listed service", async () => (await page.locator("[data-testid=unlock-card]").count()) === listed.length);
  const cards = async () =>
    page.$$eval("[data-testid=unlock-card]", (els) =>
      els.map((e) => ({
        name: e.dataset.name,
        status: e.querySelector("[data-testid=unlock-status]")?.textContent,
        time: e.querySelector("[data-testid=unlock-time]")?.textContent,
      })),
    );
  const before = await cards();
  check(listed.length === 12, `the back end lists twelve services (${listed.length})`);
  check(JSON.stringify(before.map((c) => c.name)) === JSON.stringify(names), "the cards are the listed services, sorted by name");
  check(before.every((c) => c.status === "Pending" && c.time === "-- --"), "before any test every card is Pending without a time");

  // The checks go out through the core's mixed port, so the core must run first.
  await until("the core running", async () => (await bridge("get_runtime_state")).mode !== "NotRunning");
  await page.getByTestId("unlock-test-all").click();
  await until("Test All finished", async () => (await page.getByTestId("unlock-test-all").textContent()) === "Test All", 120000);
  const after = await cards();
  check(after.every((c) => c.status !== "Pending" && c.time !== "-- --"), `every card has a result and a time (${JSON.stringify(after.map((c) => c.status))})`);
  check(calls.includes("check_media_unlock"), "the page ran check_media_unlock");
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("clash_zelto_unlock_results") ?? "null"));
  check(Array.isArray(stored) && stored.length === 12 && stored.every((i) => i.status !== "Pending"), "the full list is stored");
  const edge = await page.$eval("[data-testid=unlock-card]", (e) => [getComputedStyle(e).borderLeftWidth, getComputedStyle(e).borderLeftColor]);
  check(edge[0] === "4px" && edge[1] === "rgb(255, 59, 48)", `a failed card has the error colour's 4 px left border (${edge})`);
  await page.screenshot({ path: join(outDir, "unlock-program.png") });

  await page.reload();
  await until("the cards after the reload", async () => (await page.locator("[data-testid=unlock-card]").count()) === 12);
  const reloaded = await cards();
  check(JSON.stringify(reloaded) === JSON.stringify(after), "a reload shows the stored results");

  const one = after[0].name;
  const single = calls.length;
  await page.locator(`[data-testid=unlock-card][data-name="${one}"]`).getByRole("button", { name: "Test" }).click();
  await until("the single check", () => calls.slice(single).includes("check_media_unlock_item"));
  await until("the single check finished", async () => page.locator(`[data-testid=unlock-card][data-name="${one}"] button`).isEnabled());
  const others = (await cards()).filter((c) => c.name !== one);
  check(JSON.stringify(others) === JSON.stringify(after.filter((c) => c.name !== one)), "a single check leaves the other cards as they were");
  const mine = (await page.evaluate(() => JSON.parse(localStorage.getItem("clash_zelto_unlock_results")))).find((i) => i.name === one);
  check(mine && mine.status !== "Pending" && !!mine.check_time, `the single result is stored (${JSON.stringify(mine)})`);
  check(errors.length === 0, `no page errors ${errors.join("; ")}`);
} catch (e) {
  check(false, `${e?.stack ?? e}\n--- program output ---\n${out.slice(-3000)}`);
} finally {
  await close();
  child?.kill("SIGTERM");
}
finish();

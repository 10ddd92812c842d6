// The page's update check through the real back end: the program in its headless shell, started
// against the loopback update endpoint with that endpoint's CA, and the page calling
// "plugin:updater|check" (answered by the shell's updater facility, not the program's command
// handler) and "plugin:resources|close" for the release it got.
// Usage: node program-updater.mjs PROGRAM
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { checks } from "./checks.mjs";
import { launchChromium } from "./chromium.mjs";
import { freePort } from "./loopback-server.mjs";
import { privateProgramHome, startHeadlessProgram } from "./program-process.mjs";
import { sleep, until } from "./standin-core.mjs";
import { startUpdateEndpoint } from "./update-endpoint.mjs";

const [program] = process.argv.slice(2);
if (!program) {
  console.error("usage: program-updater.mjs PROGRAM");
  process.exit(2);
}
const { check, finish } = checks("program update check");

const { tmp, env: privateEnv, children } = privateProgramHome("tolvane-program-updater-", undefined, { mixedPort: await freePort() });
mkdirSync(join(tmp, "endpoint"));

const endpoint = await startUpdateEndpoint(join(tmp, "endpoint"));
children.add({ kill: endpoint.stop });
await endpoint.answer(204);

const env = {
  ...privateEnv,
  // The updater's test setting is honoured behind the test switch only.
  TOLVANE_HEADLESS_TEST_SWITCH: "1",
  TOLVANE_UPDATER_ENDPOINT: endpoint.endpoint,
  TOLVANE_UPDATER_CA_FILE: endpoint.ca,
};
const { child, url } = await startHeadlessProgram(program, env, children);

const { context, close } = await launchChromium();
try {
  const page = context.pages()[0] ?? (await context.newPage());
  // A stored last check keeps the home page's system card from a first check of its own, 5 s in.
  await context.addInitScript(() => localStorage.setItem("last_check_update", String(Date.now())));
  await page.goto(url);
  await page.waitForFunction(() => !!window.__TOLVANE_BRIDGE__, null);
  // The page's own check at start (automatic checks are on) comes first; each call below adds one.
  const checksSeen = async () => (await endpoint.requests()).filter((r) => r.path === "/v2/update.php");
  await until("the page's own update check", async () => (await checksSeen()).length >= 1);
  await sleep(500);
  const ask = (command, args = {}) =>
    page.evaluate(
      async ([c, a]) => {
        try {
          return { ok: true, value: await window.__TOLVANE_BRIDGE__.invoke(c, a) };
        } catch (e) {
          return { ok: false, value: e };
        }
      },
      [command, args],
    );
  const oneMoreCheck = async (before, what) => {
    const seen = await checksSeen();
    check(seen.length === before + 1, `${what}: the endpoint saw one GET (${seen.length - before})`);
    check(seen.at(-1)?.headers?.accept === "application/json", `${what}: the GET asked for application/json`);
    return seen.length;
  };
  let seen = (await checksSeen()).length;

  await endpoint.answer(200, {
    version: "2.0.3",
    notes: "What changed in 2.0.3",
    pub_date: "2025-03-04T05:06:07Z",
    platforms: { "windows-x86_64": { url: endpoint.url("/pkg/setup.exe"), signature: "c2ln" } },
  });
  const found = await ask("plugin:updater|check");
  seen = await oneMoreCheck(seen, "an offered release");
  check(found.ok && found.value?.version === "2.0.3", `the record's version (${JSON.stringify(found)})`);
  check(found.value?.currentVersion === "2.0.2", "the record's current version");
  check(found.value?.notes === "What changed in 2.0.3", "the record's notes");
  check(found.value?.rawJson?.pub_date === "2025-03-04T05:06:07Z", "the record's raw answer");
  check(Number.isInteger(found.value?.rid), "the record's resource id");
  const closed = await ask("plugin:resources|close", { rid: found.value?.rid });
  check(closed.ok && closed.value === null, `the page releases the release (${JSON.stringify(closed)})`);
  const again = await ask("plugin:resources|close", { rid: found.value?.rid });
  check(!again.ok && again.value === `resource id ${found.value?.rid} is invalid`, `a released id is gone (${JSON.stringify(again)})`);

  await endpoint.answer(200, { version: "2.0.2", platforms: { "windows-x86_64": { url: endpoint.url("/pkg"), signature: "c2ln" } } });
  const same = await ask("plugin:updater|check");
  seen = await oneMoreCheck(seen, "the running version");
  check(same.ok && same.value === null, `the running version offered: null (${JSON.stringify(same)})`);

  await endpoint.answer(204);
  const none = await ask("plugin:updater|check");
  seen = await oneMoreCheck(seen, "no update");
  check(none.ok && none.value === null, `204: null (${JSON.stringify(none)})`);

  await endpoint.answer(500, { error: "down" });
  const failed = await ask("plugin:updater|check");
  await oneMoreCheck(seen, "a failing endpoint");
  check(!failed.ok && failed.value === "Could not fetch a valid release JSON from the remote", `500: the facility's error (${JSON.stringify(failed)})`);
} finally {
  await close();
  child.kill("SIGTERM");
}
finish();

// What a stored setting and a dead host do to the window, through the real program in its headless
// shell, run as root and as the unprivileged test user, with two stand-in web API processes as its
// API host list (TOLVANE_API_LIST). The settings store the start page /proxies, the theme mode
// "system" and the colours and font of `theme_setting`, and the browser prefers dark:
// - the printed address opens the proxies page, and so does a reload of "/"; a page of no route
//   opens Home;
// - the window follows the browser's colour scheme, dark and back to light as the browser changes;
// - an application dialog has the pages' background, the stored primary colour and font;
// - with the host that the home page's probe stored gone, the first click on Sign in signs in
//   through the second host, which is stored in its place.
// Saves OUT_DIR/as-written-dialog-{root,test-user}.png.
// Usage: node as-written-program.mjs PROGRAM WEB_API_PROGRAM OUT_DIR
import { join, resolve } from "node:path";
import { submitSignIn } from "./account-steps.mjs";
import { checks } from "./checks.mjs";
import { launchChromium } from "./chromium.mjs";
import { freePort } from "./loopback-server.mjs";
import { privateProgramHome, startHeadlessProgram, testUserProgramHome } from "./program-process.mjs";
import { markerAfterTwoFrames, until } from "./standin-core.mjs";
import { startWebApi } from "./web-api-process.mjs";

// Absolute, as the test user starts the program from a home of its own.
const [program, webApiProgram, outDir] = process.argv.slice(2).map((p) => p && resolve(p));
if (!program || !webApiProgram || !outDir) {
  console.error("usage: as-written-program.mjs PROGRAM WEB_API_PROGRAM OUT_DIR");
  process.exit(2);
}
const { check, finish } = checks("stored settings and a dead API host through the program");

const PRIMARY = "rgb(233, 30, 99)";
const FONT = "Courier New";
const ZELTO = `language: en
start_page: /proxies
theme_mode: system
theme_setting:
  primary_color: "#E91E63"
  font_family: ${FONT}
`;
const DARK_BG = "rgb(46, 48, 61)";
const LIGHT_BG = "rgb(245, 245, 245)";

async function run(who) {
  const mixedPort = await freePort();
  const home = who === "root"
    ? privateProgramHome("tolvane-as-written-", ZELTO, { mixedPort })
    : testUserProgramHome("tolvane-as-written-user-", ZELTO, { mixedPort });
  const { env, children } = home;
  const first = await startWebApi(webApiProgram, children, ["serves"]);
  const second = await startWebApi(webApiProgram, children, ["serves"]);
  env.TOLVANE_API_LIST = `${first.api},${second.api}`;
  const { child, url } = await startHeadlessProgram(program, env, children, home.launcher ?? []);
  const origin = new URL(url).origin;
  const { context, close } = await launchChromium();
  const errors = [];
  try {
    // The page's answers to its look at the window's theme, read at its bridge.
    await context.addInitScript(() => {
      const answers = (window.__themeAnswers = []);
      let bridge;
      Object.defineProperty(window, "__TOLVANE_BRIDGE__", {
        configurable: true,
        get: () => bridge,
        set: (b) => {
          const invoke = b.invoke.bind(b);
          b.invoke = (command, args) => {
            const answer = invoke(command, args);
            if (command === "plugin:window|theme") answer.then((t) => answers.push(t), () => answers.push("refused"));
            return answer;
          };
          bridge = b;
        },
      });
    });
    const page = context.pages()[0] ?? (await context.newPage());
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.setViewportSize({ width: 1200, height: 800 });
    await page.emulateMedia({ colorScheme: "dark" });
    const proxiesPage = "[data-testid=proxy-list], [data-testid=proxies-empty]";
    const path = () => new URL(page.url()).pathname;

    // The start page: the printed address and a reload of the root open it.
    await page.goto(url);
    await page.waitForSelector(proxiesPage);
    check(path() === "/proxies", `${who}: the printed address opens the stored start page (${page.url()})`);
    await page.goto(`${origin}/`);
    await page.waitForSelector(proxiesPage);
    check(path() === "/proxies", `${who}: a reload of "/" opens it too (${page.url()})`);

    // "system" follows the browser: dark once the page has the window's answer, light when the browser turns light.
    await until("the page's look at the window's theme", () => page.evaluate(() => window.__themeAnswers.length > 0));
    await markerAfterTwoFrames(page, "bridge", "get_app_uptime");
    // The layout's background is the colour mode's.
    const look = () => page.evaluate(() => ({
      bg: getComputedStyle(document.querySelector(".layout")).backgroundColor,
      answers: window.__themeAnswers,
    }));
    const dark = await look();
    check(dark.bg === DARK_BG && dark.answers[0] === null,
      `${who}: in a dark browser "system" is dark, the shell telling no theme of its own (${JSON.stringify(dark)})`);
    await page.emulateMedia({ colorScheme: "light" });
    const light = await until("the page light", async () => ((await look()).bg === LIGHT_BG ? look() : null)).catch(look);
    check(light.bg === LIGHT_BG, `${who}: and follows the browser to light (${JSON.stringify(light)})`);
    await page.emulateMedia({ colorScheme: "dark" });
    await until("the page dark again", async () => (await look()).bg === DARK_BG);

    // An application dialog in the pages' theme: their background, the stored colour and font.
    await page.goto(`${origin}/settings`);
    await page.waitForSelector("[data-testid=settings-page]");
    await until("the page dark on its new load", async () => (await look()).bg === DARK_BG);
    await page.getByText("LightWeight Mode Settings", { exact: true }).first().click();
    const dialog = page.getByRole("dialog").filter({ has: page.getByTestId("lite-mode-dialog") });
    await dialog.waitFor();
    await until("the dialog faded in", () => dialog.evaluate((d) => getComputedStyle(d.closest(".MuiDialog-container")).opacity === "1"));
    const seen = await dialog.evaluate((d) => ({
      paper: getComputedStyle(d).backgroundColor,
      save: getComputedStyle([...d.querySelectorAll("button")].find((b) => b.textContent === "Save")).backgroundColor,
      font: getComputedStyle(d.querySelector(".MuiDialogTitle-root")).fontFamily,
      page: getComputedStyle(document.querySelector(".layout")).backgroundColor,
    }));
    check(seen.paper === seen.page && seen.paper === DARK_BG, `${who}: the dialog has the pages' dark background (${JSON.stringify(seen)})`);
    check(seen.save === PRIMARY, `${who}: its Save button the stored primary colour (${seen.save})`);
    check(seen.font.startsWith(`"${FONT}"`), `${who}: its title the stored font (${seen.font})`);
    await page.screenshot({ path: join(outDir, `as-written-dialog-${who.replace(" ", "-")}.png`) });
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await dialog.waitFor({ state: "detached" });

    // A page of no route opens Home, whose probe stores the first host of the list.
    const storedHost = () => page.evaluate(() => JSON.parse(localStorage.getItem("tolvanevpn:api_host") ?? "null")?.value ?? null);
    await page.goto(`${origin}/no-such-page`);
    await page.getByTestId("home-grid").waitFor();
    check(path() === "/", `${who}: a page of no route opens Home (${page.url()})`);
    await until("the probe's host stored", async () => (await storedHost()) === first.api);
    // The sign-in's import of the subscription needs the core running.
    await until("the core running", async () =>
      (await page.evaluate(() => window.__TOLVANE_BRIDGE__.invoke("get_runtime_state", {})))?.mode !== "NotRunning");

    // That host goes away; the first click on Sign in still signs in, through the second.
    const ended = new Promise((resolve) => first.child.once("exit", resolve));
    first.child.kill("SIGKILL");
    await ended;
    await page.goto(`${origin}/login`);
    const outcome = await submitSignIn(page, "valid@tolvane.test");
    check(outcome === "signed in", `${who}: with the stored host dead the first click signs in (${outcome})`);
    check((await storedHost()) === second.api, `${who}: the host that answered is stored (${await storedHost()})`);
    check(errors.length === 0, `${who}: no page errors ${errors.join("; ")}`);
  } finally {
    await close();
    child.kill("SIGTERM");
    second.child.kill("SIGTERM");
  }
}

await run("root");
await run("test user");
finish();

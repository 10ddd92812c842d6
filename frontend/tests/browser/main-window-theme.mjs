// The main window's theme script through the real program: the program in its headless shell (with
// its test switch) in a temporary home whose settings fix the dark theme. With the front end's own
// scripts refused, the page's root element still carries the theme, its background colour and the
// cached mode, so they come from the window's script, before the front end runs; the script's console
// lines open and close its run, with a warning for each of its reads that fails. The window model
// stays hidden until a page of it has loaded (opened its bridge), and is then shown and focused.
// Usage: node main-window-theme.mjs PROGRAM
import { checks } from "./checks.mjs";
import { launchChromium } from "./chromium.mjs";
import { freePort } from "./loopback-server.mjs";
import { privateProgramHome, startHeadlessProgram } from "./program-process.mjs";
import { until } from "./standin-core.mjs";

const [program] = process.argv.slice(2);
if (!program) {
  console.error("usage: main-window-theme.mjs PROGRAM");
  process.exit(2);
}
const { check, finish } = checks("main window theme");
// The shell's tag on the theme script's console lines.
const TAG = "[Shell]";
// The page's console lines and warnings from here on, as [type, first line of the text] (the refused
// loads are errors; an error's stack follows its first line).
const consoleOf = (page) => {
  const lines = [];
  page.on("console", (m) => ["log", "warning"].includes(m.type()) && lines.push([m.type(), m.text().split("\n")[0]]));
  return lines;
};

const { env, children } = privateProgramHome("tolvane-main-window-", "language: en\ntheme_mode: dark\n", { mixedPort: await freePort() });
env.TOLVANE_HEADLESS_TEST_SWITCH = "1";
const { child, url } = await startHeadlessProgram(program, env, children);
const base = new URL(url);
const act = async (action) => {
  const r = await fetch(`${base.origin}/test/window/${action}?label=main&token=${base.searchParams.get("token")}`, { method: "POST" });
  return r.ok ? r.json() : null;
};

const { context, close } = await launchChromium();
try {
  // The start-up makes the window; until a page of it has loaded it is not shown.
  const made = await until("the main window", () => act("blur")).catch(() => null);
  check(made?.visible === false, `the main window is made hidden (${JSON.stringify(made)})`);

  const page = context.pages()[0] ?? (await context.newPage());
  // Only the document itself: the front end's scripts, styles and everything else are refused.
  const onlyTheDocument = (route) => (route.request().resourceType() === "document" ? route.continue() : route.abort());
  await page.route("**/*", onlyTheDocument);
  const lines = consoleOf(page);
  await page.goto(url, { waitUntil: "domcontentloaded" });
  const painted = await page.evaluate(() => ({
    theme: document.documentElement.dataset.theme,
    bg: getComputedStyle(document.documentElement).getPropertyValue("--bg-color").trim(),
    scheme: document.documentElement.style.colorScheme,
    cached: localStorage.getItem("zelto-theme-mode-cache"),
    mode: window.__ZELTO_INITIAL_THEME_MODE,
    colors: window.__ZELTO_INITIAL_THEME_COLORS,
  }));
  check(painted.theme === "dark" && painted.bg.toUpperCase() === "#2E303D" && painted.scheme === "dark",
    `without the front end's scripts the root element is dark on #2E303D (${JSON.stringify(painted)})`);
  check(painted.cached === "dark", `the mode is cached under "zelto-theme-mode-cache" (${painted.cached})`);
  check(painted.mode === "dark" && painted.colors?.darkBg === "#2E303D" && painted.colors?.lightBg === "#F5F5F5",
    `the two globals the front end reads (${JSON.stringify({ mode: painted.mode, colors: painted.colors })})`);
  check(JSON.stringify(lines) === JSON.stringify([["log", `${TAG} 窗口初始化脚本开始执行`], ["log", `${TAG} 窗口初始化脚本执行完成`]]),
    `the script writes its opening and closing console lines (${JSON.stringify(lines)})`);
  const unloaded = await act("blur");
  check(unloaded?.visible === false, `a page whose scripts never ran leaves the window hidden (${JSON.stringify(unloaded)})`);

  // Each of the page's three reads throws: the script warns of each and still paints the theme.
  const broken = await context.newPage();
  await broken.addInitScript(() => {
    Object.defineProperty(window, "__ZELTO_INITIAL_THEME_COLORS", { get() { throw new Error("no colours"); }, set() {}, configurable: true });
    window.matchMedia = () => { throw new Error("no media queries"); };
    Storage.prototype.setItem = () => { throw new Error("no storage"); };
  });
  await broken.route("**/*", onlyTheDocument);
  const warned = consoleOf(broken);
  await broken.goto(url, { waitUntil: "domcontentloaded" });
  const brokenTheme = await broken.evaluate(() => [document.documentElement.dataset.theme,
    getComputedStyle(document.documentElement).getPropertyValue("--bg-color").trim().toUpperCase()]);
  const want = [["log", `${TAG} 窗口初始化脚本开始执行`], ["warning", "读取初始主题颜色失败: Error: no colours"],
    ["warning", "读取系统主题失败: Error: no media queries"], ["warning", "缓存主题模式失败: Error: no storage"],
    ["log", `${TAG} 窗口初始化脚本执行完成`]];
  check(JSON.stringify(warned) === JSON.stringify(want), `a failed read, query or cache write is a warning of its own (${JSON.stringify(warned)})`);
  check(JSON.stringify(brokenTheme) === JSON.stringify(["dark", "#2E303D"]), `and the page is still dark on the built-in colour (${brokenTheme})`);
  await broken.close();

  // The front end loaded: its bridge opens, and the window shows itself with the focus.
  await page.unroute("**/*");
  await page.goto(url);
  const shown = await until("the window shown", async () => {
    const r = await fetch(`${base.origin}/test/window/restore?label=main&token=${base.searchParams.get("token")}`, { method: "POST" });
    const state = r.ok ? await r.json() : null;
    return state?.visible ? state : null;
  }).catch(() => null);
  check(shown?.visible === true && shown?.focused === true, `once its page has loaded the window is shown and focused (${JSON.stringify(shown)})`);
  const theme = await page.evaluate(() => document.documentElement.dataset.theme);
  check(theme === "dark", `the front end keeps the dark theme (${theme})`);
} finally {
  await close();
  child.kill("SIGTERM");
}
finish();

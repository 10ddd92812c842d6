// Renders the built front end in Debian's headless Chromium with the command stub, checks the
// layout (side menu in its default order, start-up overlay gone, custom title bar) and saves a
// screenshot. Usage: node layout-screenshot.mjs DIST_DIR OUT_PNG
import { checks } from "./checks.mjs";
import { launchChromium } from "./chromium.mjs";
import { serveDist } from "./serve-dist.mjs";

const [dist, outPng] = process.argv.slice(2);
if (!dist || !outPng) {
  console.error("usage: layout-screenshot.mjs DIST_DIR OUT_PNG");
  process.exit(2);
}
const { base, server } = await serveDist(dist);

const { context, close: closeChromium } = await launchChromium();
const { check, finish } = checks("layout");
try {
  const page = context.pages()[0] ?? (await context.newPage());
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript(() => {
    window.__TOLVANE_USE_STUB__ = true;
    // A stored API host (nothing listens there) keeps the first-start probe's dialog off the home page.
    localStorage.setItem("tolvanevpn:api_host", JSON.stringify({ value: "http://127.0.0.1:9", expireAt: 0 }));
  });
  await page.goto(`${base}/`);
  await page.waitForSelector("nav.layout-nav [data-menu-path]");
  await page.waitForFunction(() => !document.getElementById("initial-loading-overlay"), null);
  const labels = await page.$$eval("nav.layout-nav [data-menu-path]", (els) => els.map((e) => e.getAttribute("aria-label")));
  check(JSON.stringify(labels) === JSON.stringify(["Home", "Plans", "Proxies", "Sites", "User", "More"]), `menu ${JSON.stringify(labels)}`);
  check((await page.$(".the_titlebar")) !== null, "custom title bar without native decorations");
  check((await page.textContent(".base-page header h2")) === "Home", "home page frame");
  check((await page.$eval("[data-menu-path='/']", (e) => e.classList.contains("Mui-selected"))) === true, "home entry highlighted");
  await page.click("[data-menu-path='/proxies']");
  check(new URL(page.url()).pathname === "/proxies", "menu click navigates by path");
  await page.reload();
  await page.waitForSelector("nav.layout-nav [data-menu-path]");
  check((await page.$eval("[data-menu-path='/proxies']", (e) => e.classList.contains("Mui-selected"))) === true, "reload on a route keeps the page");
  await page.click("[data-menu-path='/']");
  // Reload and browser-navigation keys do nothing in the window.
  await page.evaluate(() => {
    window.__stillHere = true;
    window.__prevented = {};
    window.addEventListener("keydown", (e) => setTimeout(() => (window.__prevented[e.key] = e.defaultPrevented), 0));
  });
  for (const key of ["F5", "Control+r", "Alt+ArrowLeft", "Control+c"]) await page.keyboard.press(key);
  // Each key's outcome is recorded after its handlers have run: once all four are, a reload or a
  // navigation one of them caused has begun.
  await page.waitForFunction(() => ["F5", "r", "ArrowLeft", "c"].every((key) => key in (window.__prevented ?? {})));
  const prevented = await page.evaluate(() => window.__prevented);
  check((await page.evaluate(() => window.__stillHere === true)) && new URL(page.url()).pathname === "/" &&
    prevented.F5 === true && prevented.r === true && prevented.ArrowLeft === true && prevented.c === false,
    `F5, Ctrl+R and Alt+Left are held back, Ctrl+C is not ${JSON.stringify(prevented)}`);
  await page.screenshot({ path: outPng });
  check(errors.length === 0, `no page errors ${errors.join("; ")}`);

  // A shell bridge of its own, as the shells install it: Chinese, dark, native decorations and one
  // pending failure that must surface as a translated notice.
  const second = await context.newPage();
  await second.addInitScript(() => {
    localStorage.setItem("tolvanevpn:api_host", JSON.stringify({ value: "http://127.0.0.1:9", expireAt: 0 }));
    const answers = {
      get_zelto_config: { language: "zh", theme_mode: "dark", menu_order: [], notice_position: "top-right" },
      get_pending_failures: [{ code: "PROFILE_UPDATE_FAILED", detail: "subscription host answered 502", operation: "update", sequence: 1 }],
      get_sidecar_failure: { revision: 0, detail: null },
      get_runtime_state: { mode: "Sidecar", service: "unknown", serviceUnavailableReason: null, pendingAction: null, sidecarAllowed: true,
        isAdmin: false, opInFlight: false, serviceUsable: false, tunCapable: false, serviceNeedsAttention: false },
      get_proxy_view: { schemaVersion: 1 },
      "plugin:window|is_decorated": true,
      "plugin:window|is_visible": true,
      "plugin:window|is_minimized": false,
    };
    window.__TOLVANE_BRIDGE__ = {
      invoke: async (command) => (command in answers ? answers[command] : null),
      listen: () => () => {},
    };
  });
  await second.goto(`${base}/`);
  await second.waitForSelector("nav.layout-nav [data-menu-path]");
  const zhLabels = await second.$$eval("nav.layout-nav [data-menu-path]", (els) => els.map((e) => e.getAttribute("aria-label")));
  check(JSON.stringify(zhLabels) === JSON.stringify(["首 页", "套 餐", "代 理", "网 站", "我 的", "更 多"]), `Chinese menu ${JSON.stringify(zhLabels)}`);
  check((await second.$(".the_titlebar")) === null, "no custom title bar with native decorations");
  const notice = await second.waitForSelector(".notice-manager .MuiAlert-message").then((e) => e.textContent());
  check(notice === "更新订阅失败 subscription host answered 502", `pending failure notice "${notice}"`);
  const bg = await second.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--background-color").trim());
  check(bg === "#2E303D", `dark theme variables (${bg})`);
  await second.screenshot({ path: outPng.replace(/\.png$/, "-zh-dark.png") });
} finally {
  await closeChromium();
  server.close();
}
console.log(`screenshot: ${outPng}`);
finish();

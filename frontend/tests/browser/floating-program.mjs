// The floating elements against the real back end, at the main window's default size and at the
// smallest it allows (both read from the window builder's header): the two help buttons on every
// page that shows them, at the start, the middle and the end of the page's scroll, and the notice
// that paying with the balance leaves on the order it opens. Each is checked against the box of
// every control the page shows, found by its accessibility role and cut to what its scrolling
// ancestors show. The program runs in its headless shell in a private home (the account's
// subscription imported through it, so the home page has its proxy drop-downs), beside the
// stand-in web API. Saves the home page and the paid order at both sizes under OUT_DIR.
// Usage: node floating-program.mjs PROGRAM WEB_API_PROGRAM OUT_DIR
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { checks } from "./checks.mjs";
import { launchChromium } from "./chromium.mjs";
import { freePort } from "./loopback-server.mjs";
import { privateProgramHome, startHeadlessProgram, watchedPage } from "./program-process.mjs";
import { until } from "./standin-core.mjs";
import { programPage, signIn, startWebApi } from "./web-api-process.mjs";

const [program, webApiProgram, outDir] = process.argv.slice(2);
if (!program || !webApiProgram || !outDir) {
  console.error("usage: floating-program.mjs PROGRAM WEB_API_PROGRAM OUT_DIR");
  process.exit(2);
}
const { check, finish } = checks("Kept: floating elements against the program");

const header = readFileSync(fileURLToPath(new URL("../../../src/core/window/main-window.h", import.meta.url)), "utf8");
const size = (name) => {
  const m = new RegExp(`${name}\\{(\\d+), (\\d+)\\}`).exec(header);
  if (!m) throw new Error(`${name} is not in main-window.h`);
  return { width: Number(m[1]), height: Number(m[2]) };
};
const SIZES = [["default", size("kMainWindowSize")], ["smallest", size("kMainWindowMinSize")]];
const ROLES = ["button", "link", "textbox", "searchbox", "spinbutton", "checkbox", "switch", "radio", "combobox", "tab", "slider", "menuitem"];
const FLOATING = "[data-testid=fixed-repair], [data-testid=fixed-kefu], .notice-manager .MuiAlert-root";

const { env, children } = privateProgramHome("tolvane-floating-program-", undefined, { mixedPort: await freePort() });
const { hosts, api: API, call } = await startWebApi(webApiProgram, children);
const EMAIL = "valid@tolvane.test";

// Every floating element and, for each, the controls whose shown box meets it.
async function overlaps(page) {
  const controls = [];
  for (const role of ROLES)
    controls.push(
      ...(await page.getByRole(role).evaluateAll((els, [r, floating]) =>
        els.filter((e) => !e.closest(floating)).map((e) => {
          // The box as the scrolling ancestors show it: a control scrolled away is no control there.
          let { left, top, right, bottom } = e.getBoundingClientRect();
          for (let a = e.parentElement; a; a = a.parentElement) {
            if (getComputedStyle(a).overflow === "visible") continue;
            const c = a.getBoundingClientRect();
            left = Math.max(left, c.left); top = Math.max(top, c.top); right = Math.min(right, c.right); bottom = Math.min(bottom, c.bottom);
          }
          return { what: `${r} "${(e.getAttribute("aria-label") || e.textContent || "").trim().slice(0, 40)}"`, left, top, right, bottom };
        }), [role, FLOATING])),
    );
  const floating = await page.locator(FLOATING).evaluateAll((els) =>
    els.map((e) => {
      const { left, top, right, bottom } = e.getBoundingClientRect();
      return { what: e.dataset.testid ?? `notice "${e.textContent.trim()}"`, left, top, right, bottom };
    }));
  const meets = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  const found = [];
  for (const f of floating)
    for (const c of controls) if (c.right > c.left && c.bottom > c.top && meets(f, c)) found.push(`${f.what} over ${c.what}`);
  return { floating: floating.map((f) => f.what), found };
}

const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

let started;
const { context, close: closeChromium } = await launchChromium();
try {
  started = await startHeadlessProgram(program, env, children);
  const base = new URL(started.url);
  await context.addInitScript((s) => (window.__TOLVANE_ACCOUNT_SETTINGS__ = s), { apiList: hosts, cnSubUrl: `${API}/sub/{$token}`, sourceTag: "desktop" });
  const { page, errors } = await watchedPage(context);
  page.on("dialog", (d) => d.dismiss().catch(() => {}));
  const { go, invoke, store } = programPage(page, base);

  // Signed in with a plan and a balance: the user centre imports the subscription through the program.
  await go("/profile");
  await page.waitForFunction(() => !!window.__TOLVANE_BRIDGE__, null);
  await call("POST", "/test/account", { email: EMAIL, balance: 1000 });
  await signIn(store, API, EMAIL);
  await go("/user");
  await until("the service profile in the core", async () =>
    JSON.stringify(await invoke("plugin:mihomo|get_proxies").catch(() => null)).includes("TolvaneVPN JP 01"));

  const PAGES = [
    ["/", () => page.getByTestId("proxy-select").locator("[role=combobox]").waitFor()],
    ["/plans", () => page.getByTestId("buy").first().waitFor()],
    ["/sites", () => page.getByTestId("site-tile").first().waitFor()],
    ["/user", () => page.getByTestId("plan-card").waitFor()],
    ["/more", () => page.getByTestId("more-tile").first().waitFor()],
  ];
  const SIGNED_OUT = [["/login", "login-form"], ["/register", "register-form"], ["/forget", "forget-form"]];
  const auth = await page.evaluate(() => localStorage.getItem("tolvanevpn:login_api_auth"));

  // Looks at the page at the start, the middle and the end of its scroll.
  const look = async (name) => {
    for (const at of [0, 0.5, 1]) {
      await page.evaluate((f) => {
        const s = document.querySelector(".base-page section");
        if (s) s.scrollTop = (s.scrollHeight - s.clientHeight) * f;
      }, at);
      await frames(page);
      const { floating, found } = await overlaps(page);
      check(floating.length >= 2 && found.length === 0, `Kept: ${name} scrolled to ${at * 100} %: ${floating.length} floating, none over a control ${JSON.stringify(found)}`);
    }
  };

  for (const [label, viewport] of SIZES) {
    await page.setViewportSize(viewport);
    const at = `${label} size ${viewport.width}x${viewport.height}`;
    for (const [path, ready] of PAGES) {
      await go(path);
      await ready();
      if (path === "/") await page.screenshot({ path: join(outDir, `floating-home-${label}.png`) });
      await look(`${path} at the ${at}`);
    }
    await page.evaluate(() => localStorage.removeItem("tolvanevpn:login_api_auth"));
    for (const [path, form] of SIGNED_OUT) {
      await go(path);
      await page.getByTestId(form).waitFor();
      await look(`${path} signed out at the ${at}`);
    }
    await page.evaluate((a) => localStorage.setItem("tolvanevpn:login_api_auth", a), auth);

    // The cart, then paying with the balance: the order it opens and the notice over it, in the
    // default corner and in the one the help buttons stand in.
    for (const corner of ["top-right", "bottom-right"]) {
      await invoke("patch_zelto_config", { payload: { notice_position: corner } });
      await go("/plans");
      await page.getByTestId("buy").first().click();
      await page.getByTestId("pay-button").waitFor();
      if (corner === "top-right") await look(`the cart at the ${at}`);
      await page.getByTestId("pay-button").click();
      await page.waitForURL(/\/order-detail/);
      const notice = page.locator(".notice-manager .MuiAlert-root");
      await notice.waitFor();
      await page.getByTestId("state-name").waitFor();
      // The column is placed again on the frame after the order's page changed.
      await frames(page);
      await page.screenshot({ path: join(outDir, `floating-paid-${label}-${corner}.png`) });
      const { floating, found } = await overlaps(page);
      check(floating.some((f) => f.startsWith("notice")) && found.length === 0,
        `Kept: the pay notice (${corner}) and the help buttons on the paid order at the ${at} cover no control (${floating}) ${JSON.stringify(found)}`);
      await notice.getByRole("button").click();
    }
    await invoke("patch_zelto_config", { payload: { notice_position: "top-right" } });
  }
  check(errors.length === 0, `no page errors ${errors.join("; ")}`);
} catch (e) {
  check(false, `${e?.stack ?? e}`);
  await context.pages()[0]?.screenshot({ path: join(outDir, "floating-failure.png") }).catch(() => null);
} finally {
  await closeChromium();
  started?.child.kill("SIGTERM");
}
finish();

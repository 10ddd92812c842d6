// What the account section's browser checks share: the stand-in web API as a process on three
// loopback ports (one failing the base check, one failing the configuration check, one passing
// both) with its test routes, the account store as the page keeps it, and the sign-in step.
import { until } from "./standin-core.mjs";
import { startWebApi as startWebApiProcess } from "./web-api-process.mjs";

/** Starts the stand-in web API with its test routes; it is killed when the script exits. */
export async function startWebApi(program) {
  const { hosts, api: API, call } = await startWebApiProcess(program, { add: (child) => process.on("exit", () => child.kill("SIGKILL")) });
  return {
    hosts,
    API,
    knobs: (k = {}) => call("POST", "/test/knobs", k),
    record: () => call("GET", "/test/record"),
    resetRecord: () => call("POST", "/test/reset-record"),
    // The settings a test run gives the page in place of the built-in addresses.
    settings: {
      apiList: hosts,
      cnSubUrl: `${API}/sub/{$token}`,
      kefuUrl: `${API}/kefu.html?fallback=1&email={$email}`,
      navHomeUrl: `${API}/nav.html`,
      navDetailUrl: `${API}/nav`,
      iconBaseUrl: `${API}/icons/`,
      guestMailDomain: "guest.tolvane.test",
      sourceTag: "desktop",
    },
  };
}

/** Lets every page of the context see the given account settings. */
export const useAccountSettings = (context, settings) =>
  context.addInitScript((s) => (window.__TOLVANE_ACCOUNT_SETTINGS__ = s), settings);

/** The account store's entries as values, by key. */
export const storedEntries = (page) =>
  page.evaluate(() =>
    Object.fromEntries(Object.keys(localStorage).filter((k) => k.startsWith("tolvanevpn:")).map((k) => [k.slice(11), JSON.parse(localStorage[k]).value])),
  );

/** Writes account-store entries without a lifetime. */
export const storeEntries = (page, entries) =>
  page.evaluate((e) => {
    for (const [k, v] of Object.entries(e)) localStorage.setItem(`tolvanevpn:${k}`, JSON.stringify({ value: v, expireAt: 0 }));
  }, entries);

/** The seeded accounts' password. */
export const PASSWORD = "password1";

/** Sends the open sign-in page's form: "signed in" once the user centre opens, else the form's error. */
export async function submitSignIn(page, email) {
  await page.getByTestId("login-email").fill(email);
  await page.getByTestId("login-password").fill(PASSWORD);
  await page.getByRole("button", { name: "Sign in" }).click();
  const error = page.getByTestId("login-form").locator(".MuiAlert-colorError");
  return until("the sign-in's outcome", async () =>
    new URL(page.url()).pathname === "/user" ? "signed in" : (await error.count()) > 0 ? await error.textContent() : null);
}

/** Signs in on "/login" and waits for the user centre. */
export async function signIn(page, base, email) {
  await page.goto(`${base}/login`);
  await page.getByTestId("login-email").fill(email);
  await page.getByTestId("login-password").fill(PASSWORD);
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.waitForURL(/\/user$/);
}

/** The probe's lines over the three hosts: the second fails its configuration check, the third passes. */
export const PROBE_LINES = [
  "正在初始化", "接口 1/3 基础检查失败", "接口 2/3 基础检查成功", "接口 2/3 配置检查失败",
  "接口 3/3 基础检查成功", "接口 3/3 配置检查成功", "初始化成功。", "窗口即将自动关闭。",
];

export const IMPORT_FAILED = "配置初始化失败，请点击右下角的「修复故障」";

/** The plan states of the seeded accounts, by address. */
export const PLAN_STATES = ["none", "trial-expired", "trial-runout", "paid-expired", "paid-runout", "valid95"];

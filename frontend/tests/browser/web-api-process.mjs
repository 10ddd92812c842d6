// What the browser checks against the program share for the account section: the stand-in web API
// as a process on loopback ports of the given roles (by default three: one failing the base check,
// one failing the configuration check, one serving), the page's own helpers over the program's
// window, and a sign-in stored as the sign-in page would store it.
import { spawn } from "node:child_process";

// `api` is the last port that serves; `child` the process, for a check that ends it.
export async function startWebApi(program, children, roles = ["bad-base", "bad-config", "serves"]) {
  const child = spawn(program, ["--ports", String(roles.length), "--roles", roles.join(",")], { stdio: ["pipe", "pipe", "inherit"] });
  children.add(child);
  const ports = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const found = [...out.matchAll(/^PORT (\d+)$/gm)].map((m) => Number(m[1]));
      if (found.length === roles.length) resolve(found);
    });
    child.on("exit", (code) => reject(new Error(`web API ended early (${code})`)));
  });
  const hosts = ports.map((p) => `http://127.0.0.1:${p}`);
  const api = hosts[roles.lastIndexOf("serves")];
  const call = async (method, path, body) => {
    const r = await fetch(`${api}${path}`, { method, body: body === undefined ? undefined : JSON.stringify(body) });
    return r.json();
  };
  return { hosts, api, call, child };
}

// `base` is the program's address with its token: `go` keeps the token on every path.
export function programPage(page, base) {
  const go = async (path) => {
    const target = new URL(base);
    target.pathname = path;
    await page.goto(target.toString());
  };
  const invoke = async (command, args = {}) => {
    const r = await page.evaluate(([c, a]) => window.__TOLVANE_BRIDGE__.invoke(c, a).then((value) => ({ value }), (failure) => ({ failure })),
      [command, args]);
    if ("failure" in r) throw r.failure;
    return r.value;
  };
  // Account-store entries; null removes one.
  const store = (entries) =>
    page.evaluate((e) => {
      for (const [k, v] of Object.entries(e)) {
        if (v === null) localStorage.removeItem(`tolvanevpn:${k}`);
        else localStorage.setItem(`tolvanevpn:${k}`, JSON.stringify({ value: v, expireAt: 0 }));
      }
    }, entries);
  const stored = (key) => page.evaluate((k) => JSON.parse(localStorage.getItem(`tolvanevpn:${k}`) ?? "null")?.value ?? null, key);
  return { go, invoke, store, stored };
}

/** Signs the account in at the service and stores what the sign-in page keeps. */
export async function signIn(store, api, email) {
  const answer = await fetch(`${api}/v2/api.php?_action=passport_login`, {
    method: "POST",
    headers: { "content-type": "application/x-www-form-urlencoded" },
    body: `email=${encodeURIComponent(email)}&password=password1`,
  }).then((r) => r.json());
  await store({ api_host: api, login_email: email, login_api_auth: answer.data.api_auth });
}

// The loopback WebDAV server of the back end's backup tests (Apache's mod_dav with Basic auth, as in
// src/utils/webdav/tests/dav-server.h), for the browser checks: Apache in the foreground from a
// config written into a private folder, on a port the kernel just freed. Run as root it serves as
// www-data, which owns the served folder.
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, chownSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer, connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { until } from "./standin-core.mjs";

export const DAV_USER = "alice";
export const DAV_PASSWORD = "s3cret:pw";

const freePort = () =>
  new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
const listening = (port) =>
  new Promise((resolve) => {
    const c = connect(port, "127.0.0.1");
    c.once("connect", () => (c.destroy(), resolve(true)));
    c.once("error", () => resolve(false));
  });

function wwwData() {
  try {
    const line = execFileSync("getent", ["passwd", "www-data"], { encoding: "utf8" }).trim().split(":");
    return { uid: Number(line[2]), gid: Number(line[3]) };
  } catch {
    return null;
  }
}

export async function startDavServer() {
  const dir = mkdtempSync(join(tmpdir(), "tolvane-dav-"));
  chmodSync(dir, 0o711);
  const served = join(dir, "dav");
  for (const d of [served, join(dir, "run"), join(dir, "empty")]) mkdirSync(d);
  const owner = process.getuid?.() === 0 ? wwwData() : null;
  if (owner) for (const d of [served, join(dir, "run")]) chownSync(d, owner.uid, owner.gid);
  execFileSync("htpasswd", ["-cbB", join(dir, "users"), DAV_USER, DAV_PASSWORD], { stdio: "ignore" });
  chmodSync(join(dir, "users"), 0o644);
  const mods = "/usr/lib/apache2/modules/";
  let child = null;
  let port = 0;
  for (let attempt = 0; attempt < 8 && !port; attempt++) {
    const p = await freePort();
    const conf = [
      `ServerRoot "${dir}"`, "ServerName 127.0.0.1", `Listen 127.0.0.1:${p}`, `PidFile "${dir}/run/httpd.pid"`,
      `DefaultRuntimeDir "${dir}/run"`, `ErrorLog "${dir}/error.log"`, "LogLevel warn",
      ...["mpm_event", "authz_core", "authn_core", "authn_file", "authz_user", "auth_basic", "dav", "dav_fs", "alias", "mime"].map(
        (m) => `LoadModule ${m}_module ${mods}mod_${m}.so`,
      ),
      ...(owner ? ["User www-data", "Group www-data"] : []),
      "TypesConfig /dev/null", "AddType application/zip .zip", `DocumentRoot "${dir}/empty"`, `Alias /dav "${served}"`,
      `DavLockDB "${dir}/run/davlock"`,
      `<Directory "${served}">`, "  Dav On", "  AuthType Basic", '  AuthName "backups"', `  AuthUserFile "${dir}/users"`,
      "  Require valid-user", "</Directory>", "",
    ].join("\n");
    writeFileSync(join(dir, "httpd.conf"), conf);
    child = spawn("apache2", ["-X", "-f", join(dir, "httpd.conf")], { stdio: "ignore" });
    let exited = false;
    child.once("exit", () => (exited = true));
    // Another program may take the port first: then Apache ends, and the next attempt takes another.
    await until("apache2 listening", async () => exited || (await listening(p)));
    if (!exited) port = p;
  }
  if (!port) throw new Error("apache2 did not start");
  const stop = () => child?.kill("SIGKILL");
  process.on("exit", () => {
    stop();
    rmSync(dir, { recursive: true, force: true });
  });
  return { url: `http://127.0.0.1:${port}/dav`, served, stop };
}

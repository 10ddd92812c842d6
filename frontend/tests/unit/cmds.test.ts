import { describe, expect, it, vi } from "vitest";

import * as cmds from "@/services/cmds";
import { Channel, deliverChannelMessage, setBridge } from "@/services/ipc";
import { createCommandStub } from "@/services/stub";

describe("command wrappers", () => {
  it("send the exact names and argument keys", async () => {
    const stub = createCommandStub({ import_profile: () => null, save_profile_file: () => ({ status: "valid" }), enhance_profiles: () => ({ status: "busy" }), update_profile: () => null });
    setBridge(stub);
    await cmds.importProfile("https://127.0.0.1/sub");
    await cmds.importProfile("https://127.0.0.1/sub", { update_interval: 1440 });
    expect(await cmds.saveProfileFile("u1", "text")).toBe(true);
    expect(await cmds.enhanceProfiles()).toBe(false);
    await cmds.updateProfile("u1");
    expect(stub.calls.map((c) => [c.command, c.args])).toEqual([
      ["import_profile", { url: "https://127.0.0.1/sub", option: { with_proxy: true } }],
      ["import_profile", { url: "https://127.0.0.1/sub", option: { update_interval: 1440 } }],
      ["save_profile_file", { index: "u1", fileData: "text" }],
      ["enhance_profiles", {}],
      ["update_profile", { index: "u1" }],
    ]);
  });

  it("list_webdav_backup entries get the last segment of href as filename", async () => {
    setBridge(createCommandStub({ list_webdav_backup: () => [{ href: "/dav/backups/a/b.zip" }, { href: "plain.zip" }] }));
    expect((await cmds.listWebdavBackup()).map((e) => e.filename)).toEqual(["b.zip", "plain.zip"]);
  });

  it("core log lines: structured, loose and dropped", async () => {
    setBridge(createCommandStub({
      get_clash_logs: () => [
        'time="2026-03-04T05:06:07Z" level=info msg="[TCP] dial ok"',
        "12:00:00 warning something happened here",
        "two words",
      ],
    }));
    const logs = await cmds.getClashLogs();
    expect(logs).toHaveLength(2);
    expect(logs[0]).toMatchObject({ type: "info", payload: "[TCP] dial ok" });
    expect(logs[0].time).toMatch(/^\d\d-\d\d \d\d:\d\d:\d\d$/);
    expect(logs[1]).toEqual({ time: "12:00:00", type: "warning", payload: "something happened here" });
  });

  it("getAutoProxy answers the disabled value when the back end fails", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    setBridge(createCommandStub({ get_auto_proxy: () => Promise.reject({ detail: "no" }) }));
    expect(await cmds.getAutoProxy()).toEqual({ enable: false, url: "" });
  });

  it("getProxyView refuses an unknown schema", async () => {
    setBridge(createCommandStub({ get_proxy_view: () => ({ schemaVersion: 2 }) }));
    await expect(cmds.getProxyView()).rejects.toBe("Unsupported proxy view schema: 2");
  });

  it("openWebUrl opens only http and https", async () => {
    const stub = createCommandStub({ "plugin:opener|open_url": () => null });
    setBridge(stub);
    for (const bad of ["file:///etc/passwd", "mailto:a@b.c", "javascript:alert(1)", "not a url", ""])
      await expect(cmds.openWebUrl(bad)).rejects.toThrow("Only HTTP and HTTPS URLs are allowed");
    await cmds.openWebUrl("  https://127.0.0.1/page ");
    expect(stub.calls).toEqual([{ command: "plugin:opener|open_url", args: { url: "https://127.0.0.1/page" } }]);
  });

  it("a progress channel delivers in index order and unregisters after the end", async () => {
    const seen: unknown[] = [];
    let wire = "";
    setBridge(createCommandStub({ check_media_unlock: ({ onComplete }) => ((wire = onComplete as string), []) }));
    await cmds.checkMediaUnlock((item) => seen.push(item));
    const id = Number(wire.replace("__CHANNEL__:", ""));
    expect(wire).toMatch(/^__CHANNEL__:\d+$/);
    deliverChannelMessage(id, { index: 1, message: "second" });
    expect(seen).toEqual([]);
    deliverChannelMessage(id, { index: 0, message: "first" });
    deliverChannelMessage(id, { index: 2, end: true });
    deliverChannelMessage(id, { index: 2, message: "late" });
    expect(seen).toEqual(["first", "second"]);
    const c = new Channel();
    c.receive({ index: 0, end: true });
    expect(c.isOpen).toBe(false);
  });
});

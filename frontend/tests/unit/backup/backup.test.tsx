import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import dayjs from "dayjs";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import { changeLanguage } from "@/services/i18n";
import type { ConnectionLost, RunOutcome } from "@/services/ipc";
import { resetNotices } from "@/services/notice";
import { BackupDialog } from "@/features/backup";
import { committedInterval, historyEntries, historyPage } from "@/features/backup/api/history";
import { WEBDAV_STATUS_KEY, readWebdavStatus, webdavSignature, writeWebdavStatus } from "@/features/backup/api/webdav-status";
import { loadEnglish, mount, notices } from "../settings/page-fixture";

beforeAll(loadEnglish);
beforeEach(() => {
  localStorage.clear();
  resetNotices();
});

const labels = { unknownPlatform: "unknown", unknownTime: "Unknown time" };

describe("history entries", () => {
  it("reads platform and time from the name, else the modification time; other files are left out", () => {
    const entries = historyEntries(
      [
        { filename: "linux-backup-2026-03-04_05-06-07.zip", last_modified: "Mon, 01 Jan 2024 00:00:00 GMT" },
        { filename: "nohyphen.ZIP", last_modified: "2025-02-03T04:05:00" },
        { filename: "-2026-01-01_00-00-00.zip" },
        { filename: "windows-notes.txt", last_modified: "2026-01-01T00:00:00" },
        { filename: "mac-no-time.zip" },
      ],
      labels,
    );
    expect(entries.map((e) => [e.filename, e.platform, e.display_time])).toEqual([
      ["linux-backup-2026-03-04_05-06-07.zip", "linux", "2026-03-04 05:06"],
      ["-2026-01-01_00-00-00.zip", "unknown", "2026-01-01 00:00"],
      ["nohyphen.ZIP", "unknown", "2025-02-03 04:05"],
      ["mac-no-time.zip", "mac", "Unknown time"],
    ]);
  });

  it("equal times sort by name, descending", () => {
    const t = "2026-01-01_00-00-00";
    expect(historyEntries([{ filename: `a-${t}.zip` }, { filename: `c-${t}.zip` }, { filename: `b-${t}.zip` }], labels).map((e) => e.platform)).toEqual(["c", "b", "a"]);
  });

  it("twenty backups give pages of 8, 8 and 4; a page past the end shows the last", () => {
    const entries = historyEntries(Array.from({ length: 20 }, (_, i) => ({ filename: `x-2026-01-${String(i + 1).padStart(2, "0")}_00-00-00.zip` })), labels);
    expect([1, 2, 3].map((p) => historyPage(entries, p).entries.length)).toEqual([8, 8, 4]);
    expect(historyPage(entries, 9)).toMatchObject({ page: 3, pages: 3 });
    expect(historyPage([], 2)).toMatchObject({ page: 1, pages: 1, entries: [] });
  });

  it.each([
    ["0", 24, 1],
    ["500", 24, 168],
    ["12.6", 24, 13],
    ["", 24, null],
    ["abc", 24, null],
    ["24", 24, null],
  ])("interval %j (shown %d) gives %j", (text, shown, expected) => {
    expect(committedInterval(text, shown)).toBe(expected);
  });
});

describe("WebDAV status record", () => {
  const account = { url: " https://dav.example/backups ", username: " alice ", password: "pw secret" };

  it("holds the signature, never the password, and reads unknown for another account", async () => {
    const signature = await webdavSignature(account);
    expect(signature).toMatch(/^[0-9a-f]{64}$/);
    expect(signature).toBe(await webdavSignature({ url: "https://dav.example/backups", username: "alice", password: "pw secret" }));
    writeWebdavStatus(signature, "ready", localStorage, 1234);
    const raw = localStorage.getItem(WEBDAV_STATUS_KEY)!;
    expect(JSON.parse(raw)).toEqual({ signature, status: "ready", updatedAt: 1234 });
    expect(raw).not.toContain("pw secret");
    expect(readWebdavStatus(signature)).toBe("ready");
    expect(readWebdavStatus(await webdavSignature({ ...account, password: "other" }))).toBe("unknown");
  });

  it("an empty account has no signature and writes nothing; a damaged record reads unknown", async () => {
    expect(await webdavSignature({})).toBe("");
    writeWebdavStatus("", "failed");
    expect(localStorage.getItem(WEBDAV_STATUS_KEY)).toBeNull();
    localStorage.setItem(WEBDAV_STATUS_KEY, "{oops");
    expect(readWebdavStatus("abc")).toBe("unknown");
    localStorage.setItem(WEBDAV_STATUS_KEY, JSON.stringify({ signature: "abc", status: "busy" }));
    expect(readWebdavStatus("abc")).toBe("unknown");
  });
});

const ACCOUNT = { webdav_url: "http://127.0.0.1:1/dav", webdav_username: "alice", webdav_password: "pw" };
const openHistory = (tab: "Local" | "WebDAV") => {
  const block = screen.getByTestId(tab === "Local" ? "backup-local" : "backup-webdav");
  fireEvent.click(block.querySelectorAll("button")[1]);
};

describe("backup dialog", () => {
  it("after a failed WebDAV listing, reopening the tab calls nothing until Refresh", async () => {
    let listings = 0;
    const { stub } = mount(<BackupDialog open onClose={() => undefined} />, {
      get_zelto_config: () => ACCOUNT,
      list_webdav_backup: () => (++listings === 1 ? Promise.reject("connection refused") : [{ href: "/dav/linux-backup-2026-03-04_05-06-07.zip" }]),
      list_local_backup: () => [],
    });
    await waitFor(() => expect((screen.getByLabelText("Scheduled backup") as HTMLInputElement).disabled).toBe(false));
    openHistory("WebDAV");
    await waitFor(() => expect(stub.count("list_webdav_backup")).toBe(1));
    await waitFor(() => expect(screen.getByTestId("history-summary").textContent).toBe("Back up to WebDAV"));
    fireEvent.click(screen.getByRole("tab", { name: "Local" }));
    await waitFor(() => expect(stub.count("list_local_backup")).toBe(1));
    fireEvent.click(screen.getByRole("tab", { name: "WebDAV" }));
    await waitFor(() => expect(screen.getByRole("tab", { name: "WebDAV" }).getAttribute("aria-selected")).toBe("true"));
    // The marker: Refresh's listing, shown. A listing the reopened tab had set off would have come
    // before it. Refresh is off while the local listing is still running.
    const refresh = screen.getByTestId("history-refresh") as HTMLButtonElement;
    await waitFor(() => expect(refresh.disabled).toBe(false));
    fireEvent.click(refresh);
    await waitFor(() => expect(screen.getByTestId("history-summary").textContent).toMatch(/^1 backup · latest: /));
    expect(stub.count("list_webdav_backup")).toBe(2);
  });

  it("the interval field rounds and clamps on leaving; the schedule switch sends the shown interval", async () => {
    const { stub } = mount(<BackupDialog open onClose={() => undefined} />, {
      get_zelto_config: () => ({ enable_auto_backup_schedule: true, auto_backup_interval_hours: 24 }),
    });
    const field = await screen.findByLabelText("Interval");
    await waitFor(() => expect((field as HTMLInputElement).disabled).toBe(false));
    fireEvent.change(field, { target: { value: "500" } });
    fireEvent.blur(field);
    await waitFor(() => expect(stub.calls.filter((c) => c.command === "patch_zelto_config").map((c) => c.args.payload)).toEqual([{ auto_backup_interval_hours: 168 }]));
    fireEvent.click(screen.getByLabelText("Scheduled backup"));
    await waitFor(() => expect(stub.count("patch_zelto_config")).toBe(2));
    expect(stub.calls.filter((c) => c.command === "patch_zelto_config").at(-1)!.args.payload).toEqual({ enable_auto_backup_schedule: false, auto_backup_interval_hours: 168 });
  });

  it("saving a WebDAV account resets its status and checks it silently", async () => {
    let zelto: Record<string, unknown> = {};
    const { stub } = mount(<BackupDialog open onClose={() => undefined} />, {
      get_zelto_config: () => zelto,
      save_webdav_config: ({ url, username, password }) => {
        zelto = { webdav_url: url, webdav_username: username, webdav_password: password };
        return null;
      },
      list_webdav_backup: () => [],
    });
    fireEvent.click(await screen.findByRole("button", { name: "Configure WebDAV" }));
    await screen.findByTestId("webdav-dialog");
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(notices()).toContain("The WebDAV address is required"));
    fireEvent.change(screen.getByLabelText("WebDAV address"), { target: { value: " http://nas:8080/dav " } });
    fireEvent.change(screen.getByLabelText("User name"), { target: { value: "alice" } });
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: "pw" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(notices()).toContain("WebDAV settings saved"));
    expect(stub.calls.find((c) => c.command === "save_webdav_config")!.args).toEqual({ url: "http://nas:8080/dav", username: "alice", password: "pw" });
    await waitFor(() => expect(stub.count("list_webdav_backup")).toBeGreaterThanOrEqual(1));
    const signature = await webdavSignature({ url: "http://nas:8080/dav", username: "alice", password: "pw" });
    await waitFor(() => expect(readWebdavStatus(signature)).toBe("ready"));
    expect(notices()).not.toContain("WebDAV backups refreshed");
  });
});

describe("KeptBackupTexts", () => {
  // The dialog unmounted first: the language change would re-render it after the test.
  afterEach(() => {
    cleanup();
    return changeLanguage("en");
  });
  // Backups made a moment ago, the newest first.
  const made = (n: number) =>
    Array.from({ length: n }, (_, i) => ({ filename: `linux-backup-${dayjs().subtract(i + 1, "second").format("YYYY-MM-DD_HH-mm-ss")}.zip` }));

  it.each([
    ["en", 1, "1 backup · latest: a few seconds ago"],
    ["en", 3, "3 backups · latest: a few seconds ago"],
    ["de", 1, "1 Sicherung · neueste: vor ein paar Sekunden"],
    ["ru", 5, "5 копий · последняя: несколько секунд назад"],
    ["zh", 2, "共 2 个备份，最近一次：几秒前"],
  ])("%s, %d made a moment ago: %s", async (language, n, summary) => {
    await changeLanguage(language);
    mount(<BackupDialog open onClose={() => undefined} />, { get_zelto_config: () => ({}), list_local_backup: () => made(n) });
    await waitFor(() => expect(screen.getByTestId("backup-local").querySelectorAll("button")[1].hasAttribute("disabled")).toBe(false));
    openHistory("Local");
    await waitFor(() => expect(screen.getByTestId("history-summary").textContent).toBe(summary));
  });
});

describe("Kept: a restore's restart", () => {
  const FILE = "linux-backup-2026-03-04_05-06-07.zip";
  const lost = (outcome: RunOutcome): ConnectionLost => ({ detail: "the shell's command socket closed", connectionLost: Promise.resolve(outcome) });
  const CLOSED = "the shell's command socket closed";

  // What the restart call ends with, whether the dialog's restart mark stays, and the error it shows.
  const table: [string, () => unknown, boolean, string | null][] = [
    ["the connection ends and the program comes back", () => Promise.reject(lost("back")), true, null],
    ["the connection ends and the program has ended", () => Promise.reject(lost("ended")), false, CLOSED],
    ["the connection drops while the program runs on", () => Promise.reject(lost("alive")), false, CLOSED],
    ["the program answers an error", () => Promise.reject({ detail: "the core did not stop" }), false, "the core did not stop"],
    ["the program calls the restart off", () => null, false, null],
  ];
  it.each(table)("%s", async (_, restart, staysMarked, error) => {
    vi.useFakeTimers({ shouldAdvanceTime: true, toFake: ["setTimeout", "clearTimeout"] });
    let answered: Promise<unknown> = Promise.resolve();
    const { stub } = mount(<BackupDialog open onClose={() => undefined} />, {
      list_local_backup: () => [{ filename: FILE }],
      restore_local_backup: () => null,
      restart_app: () => {
        const answer = Promise.resolve(restart());
        answered = answer.catch(() => undefined);
        return answer;
      },
    });
    await waitFor(() => expect((screen.getByLabelText("Scheduled backup") as HTMLInputElement).disabled).toBe(false));
    openHistory("Local");
    fireEvent.click(await screen.findByRole("button", { name: "Restore backup" }));
    fireEvent.click(await screen.findByRole("button", { name: "Confirm" }));
    await waitFor(() => expect(notices()).toEqual(["Restore Success, App will restart in 1s"]));
    await act(() => vi.advanceTimersByTimeAsync(1000));
    await waitFor(() => expect(stub.count("restart_app")).toBe(1));
    // The answer, what became of the program, and what the dialog does with them have all run.
    await act(async () => {
      await answered;
      await vi.advanceTimersByTimeAsync(0);
    });
    const restore = () => (screen.getByRole("button", { name: "Restore backup" }) as HTMLButtonElement).disabled;
    if (staysMarked) expect(restore()).toBe(true);
    else await waitFor(() => expect(restore()).toBe(false));
    const errors = notices().filter((n) => n !== "Restore Success, App will restart in 1s");
    expect(errors).toEqual(error === null ? [] : [error]);
  });
});

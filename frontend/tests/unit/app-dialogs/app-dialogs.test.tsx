import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { useState } from "react";
import { beforeAll, beforeEach, describe, expect, it } from "vitest";

import { changeLanguage } from "@/services/i18n";
import { deliverChannelMessage, type ConnectionLost, type RunOutcome } from "@/services/ipc";
import { resetNotices } from "@/services/notice";
import { UpdateStateProvider } from "@/services/window-context";
import { hotkeyEntries, keyName, parseHotkeys } from "@/features/app-dialogs/api/hotkeys";
import { NO_PROGRESS, nextProgress, progressPercent } from "@/features/app-dialogs/api/download-progress";
import { renderReleaseNotes } from "@/features/app-dialogs/api/release-notes";
import { atLeastOne, hoverDelay, liteDelay } from "@/features/app-dialogs/api/setting-values";
import { trayIconPreview } from "@/features/app-dialogs/api/tray-icons";
import { HotkeyDialog } from "@/features/app-dialogs/components/HotkeyDialog";
import { MiscDialog } from "@/features/app-dialogs/components/MiscDialog";
import { UpdateDialog } from "@/features/app-dialogs/components/UpdateDialog";
import { deferred, loadEnglish, mount, notices } from "../settings/page-fixture";
import hotkeyCodes from "./hotkey-codes.txt?raw";

beforeAll(loadEnglish);
beforeEach(async () => {
  resetNotices();
  await changeLanguage("en");
});
const payloads = (stub: { calls: { command: string; args: Record<string, unknown> }[] }) =>
  stub.calls.filter((c) => c.command === "patch_zelto_config").map((c) => c.args.payload);

describe("hotkeys", () => {
  it.each([
    ["KeyA", "A"], ["Digit7", "7"], ["ArrowUp", "UP"], ["ControlLeft", "CTRL"], ["ShiftRight", "SHIFT"],
    ["MetaLeft", "CMD"], ["OSRight", "CMD"], ["AltLeft", "ALT"], ["F5", "F5"], ["Unidentified", null],
  ])("code %s is named %j", (code, name) => expect(keyName(code)).toBe(name));

  it("a stored PLUS shows as the plus key and is written back as PLUS; broken entries are skipped", () => {
    const form = parseHotkeys(["clash_mode_rule, CTRL + PLUS", "nothing", "toggle_tun_mode,", ",A"]);
    expect(form).toEqual({ clash_mode_rule: ["CTRL", "+"] });
    expect(hotkeyEntries({ ...form, toggle_system_proxy: [], clash_mode_direct: ["ALT", "D"], not_offered: ["X"] })).toEqual([
      "clash_mode_rule,CTRL+PLUS",
      "clash_mode_direct,ALT+D",
    ]);
  });

  it("pressing Ctrl, Shift and A stores CTRL+SHIFT+A; a function whose keys were deleted is not stored", async () => {
    const { stub } = mount(<HotkeyDialog open onClose={() => undefined} />, {
      get_zelto_config: () => ({ hotkeys: ["clash_mode_global,ALT+G"], enable_global_hotkey: true }),
    });
    const field = within(await screen.findByTestId("hotkey-open_or_close_dashboard")).getByTestId("hotkey-input");
    await waitFor(() => expect(within(screen.getByTestId("hotkey-clash_mode_global")).getByTestId("hotkey-input").textContent).toBe("ALT+G"));
    for (const code of ["ControlLeft", "ShiftLeft", "KeyA", "KeyA"]) fireEvent.keyDown(field, { code });
    expect(field.textContent).toBe("CTRL+SHIFT+A");
    fireEvent.keyUp(field, { code: "KeyA" });
    fireEvent.click(within(screen.getByTestId("hotkey-clash_mode_global")).getByRole("button", { name: "Delete" }));
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(payloads(stub)).toEqual([{ hotkeys: ["open_or_close_dashboard,CTRL+SHIFT+A"], enable_global_hotkey: true }]));
  });
  it("AsWritten: every code a browser reports gets the name the back end's table knows, or none", () => {
    const rows = hotkeyCodes
      .split("\n")
      .filter((l) => l && !l.startsWith("#"))
      .map((l) => l.split(" "));
    expect(rows.length).toBeGreaterThan(180);
    for (const [code, name] of rows) expect([code, keyName(code)]).toEqual([code, name === "-" ? null : name]);
    // A key without a physical code is named by its character, the plus key too.
    expect(["+", "[", "é", "Dead"].map((k) => keyName(k))).toEqual(["+", "[", null, null]);
  });

  it("AsWritten: Ctrl+[ and Ctrl+], numpad + and Enter, and + save as names apart", async () => {
    const { stub } = mount(<HotkeyDialog open onClose={() => undefined} />, { get_zelto_config: () => ({ hotkeys: [] }) });
    const press = (func: string, keys: { code: string; key: string }[]) => {
      const field = within(screen.getByTestId(`hotkey-${func}`)).getByTestId("hotkey-input");
      for (const k of keys) fireEvent.keyDown(field, k);
      fireEvent.keyUp(field, keys[keys.length - 1]);
      return field.textContent;
    };
    await screen.findByTestId("hotkey-clash_mode_rule");
    const ctrl = { code: "ControlLeft", key: "Control" };
    expect(press("clash_mode_rule", [ctrl, { code: "BracketLeft", key: "[" }])).toBe("CTRL+BRACKETLEFT");
    expect(press("clash_mode_global", [ctrl, { code: "BracketRight", key: "]" }])).toBe("CTRL+BRACKETRIGHT");
    expect(press("clash_mode_direct", [{ code: "AltRight", key: "Alt" }, { code: "NumpadAdd", key: "+" }])).toBe("ALT+NUMPADADD");
    press("toggle_system_proxy", [ctrl, { code: "NumpadEnter", key: "Enter" }]);
    // A virtual keyboard's key without a code.
    expect(press("toggle_tun_mode", [ctrl, { code: "", key: "+" }])).toBe("CTRL++");
    // Fn reports a code no shortcut can use: it is left out.
    press("reactivate_profiles", [{ code: "ShiftLeft", key: "Shift" }, { code: "Fn", key: "Fn" }, { code: "F9", key: "F9" }]);
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() =>
      expect(payloads(stub)).toEqual([
        {
          hotkeys: [
            "clash_mode_rule,CTRL+BRACKETLEFT",
            "clash_mode_global,CTRL+BRACKETRIGHT",
            "clash_mode_direct,ALT+NUMPADADD",
            "toggle_system_proxy,CTRL+NUMPADENTER",
            "toggle_tun_mode,CTRL+PLUS",
            "reactivate_profiles,SHIFT+F9",
          ],
          enable_global_hotkey: true,
        },
      ]),
    );
  });

  it("turning the switch off, cancelling and reopening shows the stored value again", async () => {
    function Harness() {
      const [open, setOpen] = useState(true);
      return (
        <>
          <button onClick={() => setOpen(true)}>reopen</button>
          <HotkeyDialog open={open} onClose={() => setOpen(false)} />
        </>
      );
    }
    const { stub } = mount(<Harness />, { get_zelto_config: () => ({ enable_global_hotkey: false }) });
    const toggle = () => screen.getByLabelText("Enable global hotkeys") as HTMLInputElement;
    await waitFor(() => expect(toggle().checked).toBe(false));
    fireEvent.click(toggle());
    expect(toggle().checked).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByLabelText("Enable global hotkeys")).toBeNull());
    fireEvent.click(screen.getByText("reopen"));
    await waitFor(() => expect(toggle().checked).toBe(false));
    expect(stub.count("patch_zelto_config")).toBe(0);
  });
});

describe("numbers the dialogs store", () => {
  it.each([[5003, 5000], [-4, 0], ["abc", 280], ["", 280], [279.6, 280], ["140", 140]])("hover delay %j → %d", (v, n) =>
    expect(hoverDelay(v)).toBe(n));
  it.each([["0", 128, 1], ["abc", 128, 128], ["abc", 1, 1], ["12", 1, 12]])("at least one: %j (else %d) → %d", (v, fallback, n) =>
    expect(atLeastOne(v, fallback)).toBe(n));
  it.each([["", 1], ["0", 1], ["15", 15]])("lightweight delay %j → %d", (v, n) => expect(liteDelay(v)).toBe(n));

  it("the tray preview takes the .ico file, else the .png, else none", async () => {
    const files = new Set(["/home/icons/tun-17.png", "/home/icons/common-17.ico", "/home/icons/common-17.png"]);
    const exists = async (p: string) => files.has(p);
    expect(await trayIconPreview("/home/", "common", "17", exists)).toBe("/home/icons/common-17.ico");
    expect(await trayIconPreview("/home", "tun", "17", exists)).toBe("/home/icons/tun-17.png");
    expect(await trayIconPreview("/home", "sysproxy", "17", exists)).toBeNull();
  });

  it("misc: a log size typed as 0 stores 1 and 'Retain 30 Days' stores 3, with all twelve keys", async () => {
    const { stub } = mount(<MiscDialog open onClose={() => undefined} />, { get_zelto_config: () => ({}) });
    const size = (await screen.findByLabelText("Log file size limit")) as HTMLInputElement;
    await waitFor(() => expect(size.value).toBe("128"));
    fireEvent.change(size, { target: { value: "0" } });
    expect(size.value).toBe("1");
    fireEvent.mouseDown(screen.getByLabelText("Clean logs automatically"));
    fireEvent.click(await screen.findByRole("option", { name: "Retain 30 Days" }));
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(payloads(stub)).toHaveLength(1));
    expect(payloads(stub)[0]).toEqual({
      app_log_level: "warn", app_log_max_size: 1, app_log_max_count: 8, auto_close_connection: true, auto_check_update: true,
      enable_builtin_enhanced: true, proxy_layout_column: 6, auto_log_clean: 3, enable_auto_delay_detection: false,
      auto_delay_detection_interval_minutes: 5, default_latency_test: "", default_latency_timeout: 10000,
    });
  });

  it("misc: a value the back end refuses shows the failure and keeps the dialog open", async () => {
    let closed = false;
    mount(<MiscDialog open onClose={() => (closed = true)} />, {
      get_zelto_config: () => ({}),
      patch_zelto_config: () => Promise.reject({ detail: "default_latency_timeout: 40000 is out of range" }),
    });
    fireEvent.click(await screen.findByRole("button", { name: "Save" }));
    await waitFor(() => expect(notices().join()).toContain("40000 is out of range"));
    expect(closed).toBe(false);
  });
});

describe("update", () => {
  const NOTES = "## 更新\n\n> [!warning]  \n> 先备份\n\n[跳到](#more)\n\n<a id=\"more\"></a><script>alert(1)</script><img src=x onerror=alert(2)>";

  it("an alert block gets its classes and title; ids and fragment links get the prefix; scripts and handlers go", () => {
    const root = document.createElement("div");
    root.innerHTML = renderReleaseNotes(NOTES, (k) => `T:${k}`);
    const quote = root.querySelector("blockquote")!;
    expect([...quote.classList]).toEqual(["markdown-alert", "markdown-alert-warning"]);
    expect(quote.firstElementChild!.className).toBe("markdown-alert-title");
    expect(quote.firstElementChild!.textContent).toBe("T:warning");
    expect(quote.textContent).not.toContain("[!");
    expect(quote.textContent).toContain("先备份");
    expect(root.querySelector("a[href='#update-markdown-more']")).not.toBeNull();
    expect(root.querySelector("#update-markdown-more")).not.toBeNull();
    expect(root.querySelector("script")).toBeNull();
    expect(root.querySelector("img")!.getAttribute("onerror")).toBeNull();
  });

  it("without a length the bar stays indeterminate until Finished", () => {
    let p = nextProgress(NO_PROGRESS, { event: "Started", data: {} });
    p = nextProgress(p, { event: "Progress", data: { chunkLength: 400 } });
    expect(progressPercent(p)).toBeNull();
    p = nextProgress(p, { event: "Finished" });
    expect(progressPercent(p)).toBe(100);
    const known = nextProgress(nextProgress(NO_PROGRESS, { event: "Started", data: { contentLength: 1000 } }), { event: "Progress", data: { chunkLength: 250 } });
    expect(progressPercent(known)).toBe(25);
  });

  const update = (notes: string) => ({ version: "2.0.3", body: notes });
  const dialog = (notes: string, handlers = {}) =>
    mount(
      <UpdateStateProvider>
        <UpdateDialog open update={update(notes)} onClose={() => undefined} />
      </UpdateStateProvider>,
      handlers,
    );

  it.each(["Break Change: new config", "this BREAK CHANGE drops v1 files"])("notes with %j refuse the install", async (notes) => {
    const { stub } = dialog(notes);
    fireEvent.click(await screen.findByRole("button", { name: "Update" }));
    await waitFor(() => expect(notices()).toContain("This update contains breaking changes; install it from the release page"));
    expect(stub.count("install_update")).toBe(0);
  });

  it("language en shows only the generic text; zh shows the notes", async () => {
    dialog(NOTES);
    expect((await screen.findByTestId("update-dialog")).textContent).toContain("New Version v2.0.3");
    expect(screen.getByTestId("update-notes-generic").textContent).toBe("A new version is available");
    expect(screen.queryByTestId("update-notes")).toBeNull();
  });

  it("language zh shows the notes with the alert's translated title", async () => {
    await changeLanguage("zh");
    dialog(NOTES);
    const notes = await screen.findByTestId("update-notes");
    expect(notes.querySelector(".markdown-alert-warning .markdown-alert-title")!.textContent).not.toBe("");
    expect(notes.querySelector("script")).toBeNull();
  });

  it("the progress bar follows the channel, and a failed install clears it and shows the failure", async () => {
    const install = deferred<boolean>();
    let channel = -1;
    const { stub } = dialog("fixes", {
      install_update: ({ onEvent }: Record<string, unknown>) => {
        channel = Number(String(onEvent).split(":")[1]);
        return install.promise;
      },
    });
    fireEvent.click(await screen.findByRole("button", { name: "Update" }));
    await waitFor(() => expect(channel).toBeGreaterThan(0));
    expect(stub.calls.find((c) => c.command === "install_update")!.args.version).toBe("2.0.3");
    act(() => deliverChannelMessage(channel, { index: 0, message: { event: "Started", data: {} } }));
    await waitFor(() => expect(screen.getByTestId("update-progress").getAttribute("aria-valuenow")).toBeNull());
    install.reject({ detail: "download failed: 404" });
    await waitFor(() => expect(notices().join()).toContain("download failed: 404"));
    expect(screen.queryByTestId("update-progress")).toBeNull();
    expect(stub.count("restart_app")).toBe(0);
  });

  describe("Kept: the restart after an install", () => {
    const lost = (outcome: RunOutcome): ConnectionLost => ({ detail: "the shell's command socket closed", connectionLost: Promise.resolve(outcome) });
    // Which call the connection's end cuts off, what became of the program, and the error shown.
    it.each([
      ["the install, the program coming back", "install_update", "back", []],
      ["the restart, the program coming back", "restart_app", "back", []],
      ["the restart, the program having ended", "restart_app", "ended", ["the shell's command socket closed"]],
    ] as const)("a connection that ends under %s", async (_, cut, outcome, errors) => {
      let ended: Promise<unknown> = Promise.resolve();
      const end = () => {
        const failure = Promise.reject(lost(outcome));
        ended = failure.catch(() => undefined);
        return failure;
      };
      const { stub } = dialog("fixes", {
        install_update: () => (cut === "install_update" ? end() : true),
        restart_app: () => end(),
      });
      fireEvent.click(await screen.findByRole("button", { name: "Update" }));
      await waitFor(() => expect(stub.count(cut)).toBe(1));
      // The failure, what became of the program, and what the dialog does with them have all run.
      await ended;
      await new Promise((r) => setTimeout(r, 0));
      expect(notices()).toEqual(errors);
      expect(stub.count("restart_app")).toBe(cut === "install_update" ? 0 : 1);
    });
  });
});

// What the profiles page's browser checks share: the program's set-up for them, the page's bridge
// call, the reading of cards, notices, dialogs and the code editor, a pointer drag, and the paste at
// three cursors.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { checks } from "./checks.mjs";
import { freePort } from "./loopback-server.mjs";
import { privateProgramHome } from "./program-process.mjs";
import { sleep, until } from "./standin-core.mjs";

// The arguments PROGRAM OUT_DIR of a check against the program, and a private home whose core
// listens on a free mixed port (other programs on the machine may hold the default one).
export async function profilesProgramSetup(script, title, prefix) {
  const [program, outDir] = process.argv.slice(2);
  if (!program || !outDir) {
    console.error(`usage: ${script} PROGRAM OUT_DIR`);
    process.exit(2);
  }
  const mixedPort = await freePort();
  const home = privateProgramHome(prefix, `language: en\nzelto_mixed_port: ${mixedPort}\n`);
  // The core listens where "config.yaml" says; the program's own downloads go where "zelto.yaml" says.
  writeFileSync(join(home.home, "config.yaml"), `mixed-port: ${mixedPort}\n`);
  return { program, outDir, ...checks(title), ...home, subs: join(home.tmp, "subs") };
}

// A call through the page's bridge: its answer, or an error carrying the back end's failure value.
export const pageInvoke = (page) => async (command, args = {}) => {
  const r = await page.evaluate(([c, a]) => window.__TOLVANE_BRIDGE__.invoke(c, a).then((value) => ({ value }), (failure) => ({ failure })), [command, args]);
  if ("failure" in r) throw new Error(`${command}: ${JSON.stringify(r.failure)}`);
  return r.value;
};

export function profilePageHelpers(page) {
  const card = (uid) => page.locator(`[data-testid=profile-card][data-uid="${uid}"]`);
  const noticeTexts = () => page.$$eval(".notice-manager .MuiAlert-message", (els) => els.map((e) => e.textContent));
  const dialogButton = (name) => page.locator("[role=dialog]").getByRole("button", { name, exact: true });
  return {
    card,
    menuEntry: async (uid, entry) => {
      await card(uid).click({ button: "right" });
      await page.click(`[role=menuitem][data-entry=${entry}]`);
    },
    noticeTexts,
    untilNotice: (text) => until(`the notice "${text}"`, async () => (await noticeTexts()).some((n) => n.includes(text))),
    dialogButton,
    dialogButtons: () => page.$$eval("[role=dialog] button", (els) => els.map((e) => e.getAttribute("aria-label") ?? e.textContent.trim())),
    closeDialog: async (name = "Cancel") => {
      await dialogButton(name).click();
      await until("the closed dialog", async () => !(await page.$("[role=dialog]")));
    },
    waitEditor: () => page.waitForSelector("[role=dialog] .monaco-editor .view-line"),
    editorText: () => page.$eval("[role=dialog] .monaco-editor .view-lines", (e) => e.innerText.replace(/\u00a0/g, " ")),
    // The line numbers the editor's error and warning squiggles sit on, each once.
    markedLines: () =>
      page.evaluate(() => {
        const editor = document.querySelector("[role=dialog] .monaco-editor");
        const lineHeight = Number.parseFloat(getComputedStyle(editor.querySelector(".view-line")).height);
        const lines = [...editor.querySelectorAll(".squiggly-error, .squiggly-warning")]
          .map((e) => Math.round((Number.parseFloat(e.parentElement.style.top) - 33) / lineHeight) + 1);
        return [...new Set(lines)];
      }),
    entryRows: () => page.$$eval("[data-testid=entry-row]", (els) => els.map((e) => `${e.dataset.category}:${e.dataset.key}`)),
  };
}

// A pointer drag from the point (fx, fy) to (tx, ty), first moving a little so the sorting starts.
export async function dragBetween(page, [fx, fy], [tx, ty]) {
  await page.mouse.move(fx, fy);
  await page.mouse.down();
  await page.mouse.move(fx + 20, fy + 18, { steps: 4 });
  await page.mouse.move(tx, ty, { steps: 15 });
  await sleep(200);
  await page.mouse.up();
}

// The open editor holds "k1: x\nk2: x\nk3: x" and the clipboard "XY": the three "x" selected at
// once, Paste puts XY at each, and one undo takes all three back.
export async function checkThreeCursorPaste(page, check) {
  const { dialogButton, editorText } = profilePageHelpers(page);
  await until("the loaded file", async () => (await editorText()).startsWith("k1: x"));
  await sleep(300);
  await page.dblclick("[role=dialog] .monaco-editor .view-line >> nth=0 >> text=x");
  await page.keyboard.press("Control+Shift+L");
  await until("three selections", async () => (await page.$$("[role=dialog] .monaco-editor .selected-text")).length === 3);
  await dialogButton("Paste").click();
  await until("three pasted copies", async () => (await editorText()).includes("k3: XY"));
  check((await editorText()).startsWith("k1: XY\nk2: XY\nk3: XY"), `paste with three cursors inserts three times (${JSON.stringify(await editorText())})`);
  await page.keyboard.press("Control+z");
  await until("the undone paste", async () => (await editorText()).startsWith("k1: x\nk2: x\nk3: x"));
  check(true, "one undo takes the three insertions back");
}

// Debian's headless Chromium for the browser checks, each run in a fresh, empty profile folder that
// `close` removes again with the browser.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { WAIT_LIMIT } from "./standin-core.mjs";

// Chromium refuses to start as root with its sandbox on. (Playwright also turns it off while its
// chromiumSandbox option is left unset.)
const asRoot = process.getuid?.() === 0;

export async function launchChromium() {
  const profile = mkdtempSync(join(tmpdir(), "tolvane-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1100, height: 700 },
    args: [...(asRoot ? ["--no-sandbox"] : []), "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  // Every action and wait of a page waits for its condition under the checks' one limit.
  context.setDefaultTimeout(WAIT_LIMIT);
  const close = async () => {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

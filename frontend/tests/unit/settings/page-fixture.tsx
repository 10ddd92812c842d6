// The settings page over the command stub: the providers the window gives it, English texts, and
// helpers to read the notices and wait on a command.
import { render } from "@testing-library/react";
import type { ReactNode } from "react";
import { SWRConfig } from "swr";
import { SWRGlobalState, cache } from "swr/_internal";

import { AppDataProvider } from "@/services/app-data";
import { AppStoreProvider } from "@/services/app-store";
import { changeLanguage, setCatalogLoaders } from "@/services/i18n";
import { setBridge } from "@/services/ipc";
import { getNotices, noticeText } from "@/services/notice";
import { createDefaultStub, type StubHandler } from "@/services/stub";
import type { RuntimeState } from "@/services/types";

export async function loadEnglish() {
  setCatalogLoaders(import.meta.glob("../../../locales/*/*.json") as never);
  await changeLanguage("en");
}

export const notices = () => getNotices().map((n) => noticeText(n));

export function deferred<T = void>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

export const runState = (over: Partial<RuntimeState> = {}): RuntimeState => ({
  mode: "Sidecar", service: "unavailable", serviceUnavailableReason: null, pendingAction: null, sidecarAllowed: true,
  isAdmin: false, opInFlight: false, serviceUsable: false, tunCapable: false, serviceNeedsAttention: false, ...over,
});

/** Forgets the reads still counted as recent, so a key kept fresh for seconds is read again from this test's stub. */
function forgetRecentReads() {
  const state = SWRGlobalState.get(cache) as unknown[] | undefined;
  const fetches = state?.[2] as Record<string, unknown> | undefined;
  for (const key of Object.keys(fetches ?? {})) delete fetches![key];
}

export function mount(node: ReactNode, handlers: Record<string, StubHandler> = {}) {
  forgetRecentReads();
  const stub = createDefaultStub({ "plugin:app|version": () => "1.2.3", ...handlers });
  setBridge(stub);
  // No deduplication: each test's first read reaches its own stub, not the previous test's answer.
  const view = render(
    <SWRConfig value={{ dedupingInterval: 0 }}>
      <AppStoreProvider>
        <AppDataProvider>{node}</AppDataProvider>
      </AppStoreProvider>
    </SWRConfig>,
  );
  return { stub, ...view };
}

/** A `SettingsDialogs` double that records each opening by name (and the update it was given). */
export function recordingDialogs() {
  const opened: [string, unknown?][] = [];
  const rec = (name: string) => (arg?: unknown) => void opened.push(arg === undefined ? [name] : [name, arg]);
  return {
    opened,
    dialogs: {
      openBackup: rec("backup"),
      openTheme: rec("theme"),
      openLayout: rec("layout"),
      openMisc: rec("misc"),
      openHotkeys: rec("hotkeys"),
      openLightweight: rec("lightweight"),
      openUpdate: rec("update"),
    },
  };
}

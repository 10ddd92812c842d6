import { format } from "node:util";
import { afterAll, afterEach, vi } from "vitest";
import { cache, SWRGlobalState } from "swr/_internal";
import { cleanup, configure } from "@testing-library/react";

import { resetConnectionStores } from "@/services/connections-store";
import { resetMutationChains } from "@/services/mutation";
import { resetNotices } from "@/services/notice";
import { setBridge } from "@/services/ipc";
import { resetStreamSubscriptions } from "@/services/stream-subscription";
import { resetTrafficWorkerClient } from "@/services/traffic/worker-client";
import { resetWindowVisible } from "@/services/traffic/use-window-visible";
import { forgetStoredHostLook } from "@/features/account/api/host-probe";

// waitFor and findBy* return as soon as their check holds; on a busy machine a dialog's first render
// alone can take seconds, so the default of one second fails tests that are only slow.
configure({ asyncUtilTimeout: 15000 });

// The files share their worker's globals: a stand-in a file put in place (a ResizeObserver without
// unobserve, a fetch double) goes with the file's end.
afterAll(() => vi.unstubAllGlobals());

// React reports a fault it survives (a list child without a key, a prop it drops) only on the
// console, where a passing run buries it: a test that makes React warn fails. The "not wrapped in
// act(...)" notes too: they say that a test checked or ended before an update it set off had landed.
// The setup runs once a file in a worker the files share, so the console is wrapped once a worker.
// Let through in one test only: under fake timers that move with the real clock, an SWR cache write
// now and then lands while an act scope is open and React's act environment is off (a waitFor's), and
// React says the environment does not support act; no order of the test's own waits has ended it.
const actNotes = /^Warning: (An update to .* inside a test was not wrapped in act|The current testing environment is not configured to support act)/;
const actNotesLetThrough = new Set([
  "system card's first update check > with automatic checks on and no stored check it stores the time and checks once 5 s later",
]);
type Warned = { texts: string[] };
const warnedKey = Symbol.for("tolvane.reactWarnings");
const holder = globalThis as unknown as Record<symbol, Warned | undefined>;
if (!holder[warnedKey]) {
  const warned: Warned = { texts: [] };
  holder[warnedKey] = warned;
  for (const level of ["error", "warn"] as const) {
    const write = console[level].bind(console);
    console[level] = (...args: unknown[]) => {
      if (typeof args[0] === "string" && args[0].startsWith("Warning: "))
        warned.texts.push(format(...args));
      write(...args);
    };
  }
}
const reactWarnings = holder[warnedKey]!;

// The test's name below its file: its describe blocks' names and its own.
const fullName = (task: { name: string; suite?: { name: string; suite?: unknown } }): string => {
  const names = [task.name];
  for (let s = task.suite as { name: string; suite?: unknown } | undefined; s?.name; s = s.suite as typeof s) names.unshift(s.name);
  return names.join(" > ");
};

afterEach(async ({ task }) => {
  vi.useRealTimers();
  cleanup();
  resetNotices();
  // The live-data modules are page-wide; a test leaves none of their streams or timers behind.
  resetStreamSubscriptions();
  resetConnectionStores();
  resetTrafficWorkerClient();
  resetWindowVisible();
  setBridge(null);
  forgetStoredHostLook();
  resetMutationChains();
  // Each test starts from an empty cache, as a freshly loaded page does: its data, and SWR's records of
  // recent reads, mutations and preloads for every key. A read is remembered for the deduping interval
  // (and for good under fake timers, whose clean-up timer never fires), so the next test's read of the
  // same key would be answered with this test's promise.
  for (const key of [...(cache as Map<string, unknown>).keys()]) cache.delete(key);
  const state = SWRGlobalState.get(cache);
  if (state) {
    const [, mutations, reads, preloads] = state;
    for (const record of [mutations, reads, preloads] as Record<string, unknown>[])
      for (const key of Object.keys(record)) delete record[key];
  }
  await new Promise((r) => setTimeout(r, 0));
  localStorage.clear();
  // Last, so that the next test starts clean all the same.
  let warned = reactWarnings.texts.splice(0);
  if (actNotesLetThrough.has(fullName(task))) warned = warned.filter((text) => !actNotes.test(text));
  if (warned.length > 0) throw new Error(`React warned:\n${warned.join("\n")}`);
});

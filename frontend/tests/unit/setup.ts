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

afterEach(async () => {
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
});

import { afterEach, vi } from "vitest";
import { cache } from "swr/_internal";
import { cleanup, configure } from "@testing-library/react";

import { resetConnectionStores } from "@/services/connections-store";
import { resetNotices } from "@/services/notice";
import { setBridge } from "@/services/ipc";
import { resetStreamSubscriptions } from "@/services/stream-subscription";
import { resetTrafficWorkerClient } from "@/services/traffic/worker-client";
import { resetWindowVisible } from "@/services/traffic/use-window-visible";

// waitFor and findBy* return as soon as their check holds; on a busy machine a dialog's first render
// alone can take seconds, so the default of one second fails tests that are only slow.
configure({ asyncUtilTimeout: 15000 });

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
  // Each test starts from an empty cache, as a freshly loaded page does.
  for (const key of [...(cache as Map<string, unknown>).keys()]) cache.delete(key);
  await new Promise((r) => setTimeout(r, 0));
  localStorage.clear();
});

import { afterEach, vi } from "vitest";
import { cache } from "swr/_internal";
import { cleanup } from "@testing-library/react";

import { resetConnectionStores } from "@/services/connections-store";
import { resetNotices } from "@/services/notice";
import { setBridge } from "@/services/ipc";
import { resetStreamSubscriptions } from "@/services/stream-subscription";
import { resetTrafficWorkerClient } from "@/services/traffic/worker-client";
import { resetWindowVisible } from "@/services/traffic/use-window-visible";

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

import { afterEach, vi } from "vitest";
import { cache } from "swr/_internal";
import { cleanup } from "@testing-library/react";

import { resetNotices } from "@/services/notice";
import { setBridge } from "@/services/ipc";

afterEach(async () => {
  vi.useRealTimers();
  cleanup();
  resetNotices();
  setBridge(null);
  // Each test starts from an empty cache, as a freshly loaded page does.
  for (const key of [...(cache as Map<string, unknown>).keys()]) cache.delete(key);
  await new Promise((r) => setTimeout(r, 0));
  localStorage.clear();
});

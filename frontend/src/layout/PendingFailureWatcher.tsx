import { useEffect, useRef } from "react";

import { usePendingFailures, useSidecarFailure } from "@/services/app-store";
import { applySidecarFailure, PROMPT_CODES, showNotice } from "@/services/notice";
import { windowShown } from "@/services/window";
import type { PendingFailure } from "@/services/types";

/** Turns the back end's pending failures into notices, once per sequence and code. */
export function PendingFailureWatcher({ onPrivilegeFailure }: { onPrivilegeFailure?: (f: PendingFailure | null) => void }) {
  const sidecar = useSidecarFailure();
  const failures = usePendingFailures();
  const shown = useRef(new Map<string, number>());

  useEffect(() => {
    if (sidecar) applySidecarFailure(sidecar);
  }, [sidecar]);

  useEffect(() => {
    // The privilege prompt gets the first failure it handles, or none once the back end dropped it.
    onPrivilegeFailure?.(failures.find((f) => PROMPT_CODES.has(f.code)) ?? null);
    const rest = failures.filter((f) => !PROMPT_CODES.has(f.code));
    if (rest.length === 0) return;
    let cancelled = false;
    void windowShown("[pending-failures]").then((shownNow) => {
      if (!shownNow || cancelled) return;
      for (const f of rest) {
        if (f.sequence <= (shown.current.get(f.code) ?? -Infinity)) continue;
        shown.current.set(f.code, f.sequence);
        showNotice.error({ code: f.code, detail: f.detail });
      }
    });
    return () => {
      cancelled = true;
    };
  }, [failures, onPrivilegeFailure]);

  return null;
}

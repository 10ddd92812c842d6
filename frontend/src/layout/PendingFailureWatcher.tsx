import { useEffect, useRef } from "react";

import { usePendingFailures, useSidecarFailure } from "@/services/app-store";
import { applySidecarFailure, PROMPT_CODES, showNotice } from "@/services/notice";
import { currentWindow } from "@/main/providers";
import type { PendingFailure } from "@/services/types";

async function windowShown(): Promise<boolean> {
  try {
    const [visible, minimized] = await Promise.all([currentWindow.isVisible(), currentWindow.isMinimized()]);
    return visible && !minimized;
  } catch (e) {
    console.warn("[pending-failures] window state unavailable:", e);
    return false;
  }
}

/** Turns the back end's pending failures into notices, once per sequence and code. */
export function PendingFailureWatcher({ onPrivilegeFailure }: { onPrivilegeFailure?: (f: PendingFailure) => void }) {
  const sidecar = useSidecarFailure();
  const failures = usePendingFailures();
  const shown = useRef(new Map<string, number>());

  useEffect(() => {
    if (sidecar) applySidecarFailure(sidecar);
  }, [sidecar]);

  useEffect(() => {
    const prompt = failures.find((f) => PROMPT_CODES.has(f.code));
    if (prompt) onPrivilegeFailure?.(prompt);
    const rest = failures.filter((f) => !PROMPT_CODES.has(f.code));
    if (rest.length === 0) return;
    let cancelled = false;
    void windowShown().then((shownNow) => {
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

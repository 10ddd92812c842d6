// `useWindowVisible`: whether the user can currently see the main window, shared by every hook that
// pauses live data. The document must be visible and the shell must report the window visible (a
// question that fails counts as visible, so a shell without the answer never freezes the graphs).
// One store for the page, started with its first user.
import { useSyncExternalStore } from "react";

import { currentWindow } from "@/services/window";

const FOCUS_SETTLE_MS = 50;

let visible = typeof document === "undefined" || document.visibilityState !== "hidden";
const listeners = new Set<() => void>();
let stopWatching: (() => void) | null = null;
let evaluation = 0;

function set(next: boolean) {
  if (next === visible) return;
  visible = next;
  listeners.forEach((l) => l());
}

async function evaluate() {
  const mine = ++evaluation;
  const documentVisible = document.visibilityState !== "hidden";
  let shellVisible = true;
  if (documentVisible) {
    try {
      shellVisible = (await currentWindow.isVisible()) !== false;
    } catch {
      shellVisible = true;
    }
  }
  if (mine === evaluation && stopWatching) set(documentVisible && shellVisible);
}

function watch(): () => void {
  let settle: ReturnType<typeof setTimeout> | null = null;
  let gone = false;
  const unlisten: (() => void)[] = [];
  const later = () => {
    if (settle !== null) clearTimeout(settle);
    settle = setTimeout(() => {
      settle = null;
      void evaluate();
    }, FOCUS_SETTLE_MS);
  };
  const onEvaluate = () => void evaluate();
  const onPointer = () => {
    evaluation++;
    set(true);
  };
  document.addEventListener("visibilitychange", onEvaluate);
  document.addEventListener("focus", onEvaluate, true);
  window.addEventListener("focus", onEvaluate);
  window.addEventListener("pointerdown", onPointer, true);
  const keep = (p: Promise<() => void>) =>
    p.then(
      (u) => (gone ? u() : unlisten.push(u)),
      (e) => console.warn("[window-visible] window events unavailable:", e),
    );
  keep(currentWindow.onFocusChanged(later));
  keep(
    currentWindow.onCloseRequested(() => {
      evaluation++;
      set(false);
      later();
    }),
  );
  return () => {
    gone = true;
    if (settle !== null) clearTimeout(settle);
    document.removeEventListener("visibilitychange", onEvaluate);
    document.removeEventListener("focus", onEvaluate, true);
    window.removeEventListener("focus", onEvaluate);
    window.removeEventListener("pointerdown", onPointer, true);
    unlisten.forEach((u) => u());
  };
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  if (!stopWatching) {
    stopWatching = watch();
    void evaluate();
  }
  return () => {
    listeners.delete(listener);
    if (listeners.size === 0 && stopWatching) {
      stopWatching();
      stopWatching = null;
      evaluation++;
    }
  };
}

export function useWindowVisible(): boolean {
  return useSyncExternalStore(subscribe, () => visible);
}

/** Starts over from the document's state; for tests. */
export function resetWindowVisible(): void {
  stopWatching?.();
  stopWatching = null;
  listeners.clear();
  evaluation++;
  visible = document.visibilityState !== "hidden";
}

// Dragging a group header's name block onto its tool block (or back) to swap their sides: a mouse
// drag starts after 6 px of movement, a touch after resting 250 ms within 5 px, and never from an
// input. Answers the pointer-down handler for each block and whether a drag just ended (the click
// that follows it must not toggle the group).
import { useCallback, useEffect, useRef } from "react";

export type HeaderBlock = "name" | "tools";

const MOUSE_START_PX = 6;
const TOUCH_HOLD_MS = 250;
const TOUCH_SLOP_PX = 5;

export function useBlockSwap(onSwap: () => void) {
  const state = useRef<{ from: HeaderBlock; x: number; y: number; touch: boolean; started: boolean; timer?: ReturnType<typeof setTimeout> } | null>(null);
  const justDragged = useRef(false);
  const swap = useRef(onSwap);
  swap.current = onSwap;
  const cleanup = useRef<() => void>(() => {});
  useEffect(() => () => cleanup.current(), []);

  const begin = useCallback((from: HeaderBlock) => (e: React.PointerEvent) => {
    if ((e.target as HTMLElement).closest("input, textarea")) return;
    const touch = e.pointerType === "touch";
    const header = (e.currentTarget as HTMLElement).closest("[data-testid=proxy-group-header]");
    const s = { from, x: e.clientX, y: e.clientY, touch, started: false } as NonNullable<typeof state.current>;
    if (touch) s.timer = setTimeout(() => (s.started = true), TOUCH_HOLD_MS);
    state.current = s;
    const move = (ev: PointerEvent) => {
      const d = Math.hypot(ev.clientX - s.x, ev.clientY - s.y);
      if (s.started) return;
      if (!s.touch && d >= MOUSE_START_PX) s.started = true;
      if (s.touch && d > TOUCH_SLOP_PX) end();
    };
    const up = (ev: PointerEvent) => {
      if (s.started) {
        justDragged.current = true;
        setTimeout(() => (justDragged.current = false), 0);
        const target = (document.elementFromPoint(ev.clientX, ev.clientY) as HTMLElement | null)?.closest("[data-header-block]");
        if (target && header?.contains(target) && target.getAttribute("data-header-block") !== s.from) swap.current();
      }
      end();
    };
    const end = () => {
      clearTimeout(s.timer);
      state.current = null;
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
    cleanup.current = end;
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  }, []);

  return { begin, justDragged };
}

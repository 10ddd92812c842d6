// A tooltip that costs nothing until it is first wanted. Its child is drawn as it is, with the name
// the tooltip would give it; the tooltip itself is mounted beside the child the first time the
// pointer or the keyboard's focus reaches it, anchored to the child and opened and closed from the
// child's events with the usual delays (100 ms to open, at once right after another one closed,
// at once to close, a long touch). A list that mounts dozens of tool buttons a frame while it
// scrolls pays only for the few that are pointed at, and the child is never drawn again for it.
import { cloneElement, useEffect, useRef, useState, type FocusEvent, type MouseEvent, type ReactElement, type ReactNode, type TouchEvent } from "react";
import { Tooltip } from "@mui/material";

const ENTER_DELAY_MS = 100;
const TOUCH_DELAY_MS = 700;
const TOUCH_LEAVE_MS = 1500;
const NEXT_WITHIN_MS = 800;

// When the last of these tooltips closed, or Infinity while one is open: the next opens at once
// within a moment of that.
let lastClosed = -Infinity;
let openNow = 0;
const quickNext = () => openNow > 0 || Date.now() - lastClosed < NEXT_WITHIN_MS;

const focusVisible = (el: Element) => {
  try {
    return el.matches(":focus-visible");
  } catch {
    return false;
  }
};

type ChildProps = {
  "aria-label"?: string;
  onMouseOver?: (e: MouseEvent) => void;
  onMouseLeave?: (e: MouseEvent) => void;
  onFocus?: (e: FocusEvent) => void;
  onBlur?: (e: FocusEvent) => void;
  onTouchStart?: (e: TouchEvent) => void;
  onTouchEnd?: (e: TouchEvent) => void;
};

export function LazyTooltip({ title, children }: { title: ReactNode; children: ReactElement<ChildProps> }) {
  const [anchor, setAnchor] = useState<HTMLElement | null>(null);
  const [open, setOpen] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  const touched = useRef(false);
  const shown = useRef(false);
  const hasTitle = title !== "" && title !== null && title !== undefined && title !== false;

  const mark = (next: boolean) => {
    if (next === shown.current) return;
    shown.current = next;
    if (next) openNow++;
    else {
      openNow--;
      lastClosed = Date.now();
    }
  };
  const later = (ms: number, run: () => void) => {
    clearTimeout(timer.current);
    timer.current = setTimeout(run, ms);
  };
  const show = (el: HTMLElement, delay: number) => {
    if (!hasTitle) return;
    setAnchor(el);
    later(delay, () => {
      mark(true);
      setOpen(true);
    });
  };
  const hide = () => {
    clearTimeout(timer.current);
    mark(false);
    setOpen(false);
  };
  useEffect(() => () => {
    clearTimeout(timer.current);
    mark(false);
  }, []);
  const latestHide = useRef(hide);
  latestHide.current = hide;
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && latestHide.current();
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [open]);

  const own = children.props;
  const child = cloneElement(children, {
    "aria-label": own["aria-label"] ?? (typeof title === "string" && title ? title : undefined),
    onMouseOver: (e: MouseEvent) => {
      own.onMouseOver?.(e);
      if (!touched.current) show(e.currentTarget as HTMLElement, quickNext() ? 0 : ENTER_DELAY_MS);
    },
    onMouseLeave: (e: MouseEvent) => {
      own.onMouseLeave?.(e);
      if (!touched.current) hide();
    },
    onFocus: (e: FocusEvent) => {
      own.onFocus?.(e);
      if (focusVisible(e.target as Element)) show(e.currentTarget as HTMLElement, quickNext() ? 0 : ENTER_DELAY_MS);
    },
    onBlur: (e: FocusEvent) => {
      own.onBlur?.(e);
      hide();
    },
    onTouchStart: (e: TouchEvent) => {
      own.onTouchStart?.(e);
      touched.current = true;
      show(e.currentTarget as HTMLElement, TOUCH_DELAY_MS);
    },
    onTouchEnd: (e: TouchEvent) => {
      own.onTouchEnd?.(e);
      later(TOUCH_LEAVE_MS, () => {
        touched.current = false;
        hide();
      });
    },
  });
  return (
    <>
      {child}
      {anchor && hasTitle && (
        <Tooltip open={open} title={title} disableHoverListener disableFocusListener disableTouchListener slotProps={{ popper: { anchorEl: anchor } }}>
          <span hidden />
        </Tooltip>
      )}
    </>
  );
}

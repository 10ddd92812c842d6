// Where the notice column stands along its corner's side. It keeps to its corner, 20 pixels from
// both edges, unless it would lie over a control there (the window's buttons, a page's header
// actions, a card's buttons, the floating help buttons); it then moves away from the corner's edge
// to the first place where it covers none. A notice that hid the button the user reaches for next
// ("My orders" after a payment) would stand in the way for its whole duration. With no free place
// in the window the column stays in its corner.

export const EDGE = 20;
const GAP = 8;

/** A stretch along the column's axis, measured from its corner's edge. */
export interface Span {
  from: number;
  to: number;
}

/**
 * The smallest offset from the corner's edge, at least EDGE, at which a column `length` long is
 * GAP clear of every span of `taken` and ends EDGE before `room`; EDGE when there is none.
 */
export function freeOffset(length: number, taken: readonly Span[], room: number): number {
  const spans = [...taken].sort((a, b) => a.from - b.from);
  let at = EDGE;
  for (const s of spans) {
    if (s.to + GAP <= at) continue;
    // Sorted by their start: this one and every later one begin past the column.
    if (s.from - GAP >= at + length) break;
    at = s.to + GAP;
  }
  return at + length <= room - EDGE ? at : EDGE;
}

const CONTROLS = [
  "button", "a[href]", "input", "select", "textarea", "summary", "[contenteditable=true]",
  ...["button", "link", "switch", "checkbox", "radio", "tab", "slider", "combobox", "menuitem"].map((r) => `[role=${r}]`),
].join(", ");

/** Whether the control shows at its centre: not behind a dialog's backdrop, not clipped away. */
function shows(control: Element, rect: DOMRect, column: Element): boolean {
  if (typeof document.elementsFromPoint !== "function") return true;
  const hit = document.elementsFromPoint(rect.left + rect.width / 2, rect.top + rect.height / 2).find((e) => !column.contains(e));
  // A control that takes no pointer (a disabled button) hands the hit to its parent.
  return !!hit && (control.contains(hit) || hit.contains(control));
}

/** The offset from the top (or the bottom) of the window at which `column` covers no control. */
export function placeColumn(column: HTMLElement, fromBottom: boolean): number {
  const own = column.getBoundingClientRect();
  const height = window.innerHeight;
  const taken: Span[] = [];
  for (const control of document.querySelectorAll(CONTROLS)) {
    if (column.contains(control)) continue;
    const r = control.getBoundingClientRect();
    if (r.width === 0 || r.height === 0 || r.bottom <= 0 || r.top >= height) continue;
    if (r.right <= own.left - GAP || r.left >= own.right + GAP) continue;
    if (!shows(control, r, column)) continue;
    taken.push(fromBottom ? { from: height - r.bottom, to: height - r.top } : { from: r.top, to: r.bottom });
  }
  return freeOffset(own.height, taken, height);
}

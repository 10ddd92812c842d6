// The traffic graph's geometry and labels as pure functions: the vertical range, where a value and
// a point sit, the value and time labels, the hover pick and the smooth curve's segments. The
// canvas code draws what these answer, so the rules are tested without a canvas.
import dayjs from "dayjs";

export interface GraphPoint {
  up: number;
  down: number;
  timestamp?: number;
}

export const MARGIN = { top: 16, right: 16, bottom: 32, left: 35 } as const;
export const STALE_AFTER_MS = 2500;
export const RANGES = [1, 5, 10] as const;
export type RangeMinutes = (typeof RANGES)[number];

/** The plot area inside a canvas of that size. */
export function plotArea(width: number, height: number) {
  const top = MARGIN.top + 10;
  const bottom = height - MARGIN.bottom - 5;
  const left = MARGIN.left;
  const plotWidth = width - MARGIN.left - MARGIN.right;
  return { top, bottom, left, right: left + plotWidth, width: plotWidth, height: bottom - top };
}

/** The values at the bottom and the top of the plot. */
export function verticalRange(points: readonly GraphPoint[]): { top: number; bottom: number } {
  if (points.length === 0) return { top: 1024, bottom: 0 };
  let max = -Infinity;
  let min = Infinity;
  for (const p of points) {
    max = Math.max(max, p.up, p.down);
    min = Math.min(min, p.up, p.down);
  }
  if (max === 0) return { top: 1024, bottom: 0 };
  if (max === min) return { top: max * 1.2, bottom: 0 };
  const pad = (max - min) * 0.1;
  return { top: max + pad, bottom: Math.max(0, min - pad) };
}

export function valueY(v: number, range: { top: number; bottom: number }, plot: { top: number; bottom: number }): number {
  if (range.top === range.bottom) return plot.bottom;
  return plot.bottom - ((v - range.bottom) / (range.top - range.bottom)) * (plot.bottom - plot.top);
}

export function pointX(i: number, n: number, width: number): number {
  if (n <= 1) return MARGIN.left;
  return MARGIN.left + (i / (n - 1)) * (width - MARGIN.left - MARGIN.right);
}

/** A value label: "0", whole bytes, whole kilobytes, or megabytes with one decimal. */
export function valueLabel(v: number): string {
  if (v === 0) return "0";
  if (v < 1024) return `${Math.round(v)}B`;
  if (v < 1048576) return `${Math.round(v / 1024)}KB`;
  return `${(v / 1048576).toFixed(1)}MB`;
}

const TIME_LABELS: Record<RangeMinutes, { max: number; distance: number; format: string }> = {
  1: { max: 6, distance: 35, format: "mm:ss" },
  5: { max: 6, distance: 38, format: "HH:mm" },
  10: { max: 8, distance: 40, format: "HH:mm" },
};

export function timeLabelStep(n: number, range: RangeMinutes, plotWidth: number): number {
  const { max, distance } = TIME_LABELS[range];
  const labels = Math.min(max, n);
  if (labels <= 1) return Math.max(1, n);
  return Math.max(1, Math.floor(n / (labels - 1)), Math.ceil((n * distance) / plotWidth));
}

export interface TimeLabel {
  index: number;
  x: number;
  text: string;
  align: "left" | "center" | "right";
}

/** The time labels under the plot: the first point, every step-th point, and the last one when there is room. */
export function timeLabels(points: readonly GraphPoint[], range: RangeMinutes, width: number): TimeLabel[] {
  const n = points.length;
  if (n === 0) return [];
  const { distance, format } = TIME_LABELS[range];
  const plotWidth = width - MARGIN.left - MARGIN.right;
  const step = timeLabelStep(n, range, plotWidth);
  const out: TimeLabel[] = [];
  const add = (index: number, align: TimeLabel["align"]) => {
    const t = points[index].timestamp;
    if (typeof t !== "number") return;
    out.push({ index, x: pointX(index, n, width), text: dayjs(t).format(format), align });
  };
  add(0, "left");
  if (n === 1) return out;
  for (let i = step; i <= n - step; i += step) add(i, "center");
  const lastX = pointX(n - 1, n, width);
  const previous = out.at(-1);
  if (!previous || lastX - previous.x >= distance) add(n - 1, "right");
  return out;
}

/** The point under a pointer at x (canvas pixels). */
export function hoverIndex(x: number, n: number, width: number): number {
  if (n <= 1) return 0;
  const plotWidth = width - MARGIN.left - MARGIN.right;
  const fraction = Math.min(1, Math.max(0, (x - MARGIN.left) / plotWidth));
  return Math.round(fraction * (n - 1));
}

/** Where the tooltip's corner goes: 8 px right of and above the pointer, left of it past 200 px. */
export function tooltipPlacement(x: number, y: number): { left: number; top: number; flipped: boolean } {
  const flipped = x > 200;
  return { left: flipped ? x - 8 : x + 8, top: y - 8, flipped };
}

/** The smooth line: a quadratic curve from each point to the midpoint towards the next. */
export function smoothSegments(xy: readonly [number, number][]): { control: [number, number]; end: [number, number] }[] {
  const out: { control: [number, number]; end: [number, number] }[] = [];
  for (let i = 1; i < xy.length; i++) {
    const p = xy[i];
    const next = xy[i + 1];
    out.push({ control: p, end: next ? [(p[0] + next[0]) / 2, (p[1] + next[1]) / 2] : p });
  }
  return out;
}

/** Two point lists show the same thing: same length, same time and rates at every index. */
export function samePoints(a: readonly GraphPoint[], b: readonly GraphPoint[]): boolean {
  return a.length === b.length && a.every((p, i) => p.timestamp === b[i].timestamp && p.up === b[i].up && p.down === b[i].down);
}

export const nextRange = (r: RangeMinutes): RangeMinutes => (r === 10 ? 1 : r === 1 ? 5 : 10);

/** Whether to draw now: the document shown, the window focused unless pausing is off, the data fresh. */
export function shouldDraw(o: { hidden: boolean; focused: boolean; pauseOnBlur: boolean; newest: number | undefined; now: number }): boolean {
  if (o.hidden) return false;
  if (!o.focused && o.pauseOnBlur) return false;
  if (typeof o.newest === "number" && o.now - o.newest > STALE_AFTER_MS) return false;
  return true;
}

// Drawing the traffic graph on a 2D canvas context from the geometry's answers: grid, value labels
// with their rules, time labels, and the download then the upload line (upload on top), smooth with
// a fading fill or straight. The hover crosshair has a canvas of its own.
import { alpha } from "@mui/material/styles";

import {
  plotArea, pointX, smoothSegments, timeLabels, valueLabel, valueY, verticalRange, type GraphPoint, type RangeMinutes,
} from "@/features/home/api/traffic-graph-geometry";

export interface GraphColors {
  up: string;
  down: string;
  grid: string;
  text: string;
  labelBackground: string;
}

export type LineStyle = "smooth" | "linear";

const LINE_WIDTH = 2.5;
const GRID_WIDTH = 0.5;
const LINE_ALPHA = 0.9;

export function drawTrafficGraph(
  ctx: CanvasRenderingContext2D,
  size: { width: number; height: number },
  points: readonly GraphPoint[],
  o: { range: RangeMinutes; style: LineStyle; colors: GraphColors },
): void {
  const { width, height } = size;
  ctx.clearRect(0, 0, width, height);
  if (points.length === 0) return;
  const plot = plotArea(width, height);
  const range = verticalRange(points);

  // Grid: height in fifths, width in sevenths.
  ctx.save();
  ctx.globalAlpha = 0.7;
  ctx.strokeStyle = o.colors.grid;
  ctx.lineWidth = GRID_WIDTH;
  ctx.beginPath();
  for (let i = 1; i < 5; i++) {
    const y = plot.top + (plot.height * i) / 5;
    ctx.moveTo(plot.left, y);
    ctx.lineTo(plot.right, y);
  }
  for (let i = 1; i < 7; i++) {
    const x = plot.left + (plot.width * i) / 7;
    ctx.moveTo(x, plot.top);
    ctx.lineTo(x, plot.bottom);
  }
  ctx.stroke();
  ctx.restore();

  // Value labels at the bottom, the middle and the top, with rules at the bottom and the top.
  ctx.save();
  ctx.font = "8px sans-serif";
  ctx.textAlign = "right";
  ctx.textBaseline = "middle";
  const labels: [number, number][] = [
    [range.bottom, plot.bottom],
    [(range.bottom + range.top) / 2, (plot.bottom + plot.top) / 2],
    [range.top, plot.top],
  ];
  for (const [value, y] of labels) {
    const text = valueLabel(value);
    if (text !== "0") {
      const w = ctx.measureText(text).width;
      ctx.fillStyle = o.colors.labelBackground;
      ctx.fillRect(plot.left - 4 - w - 2, y - 5, w + 4, 10);
    }
    ctx.fillStyle = o.colors.text;
    ctx.fillText(text, plot.left - 4, y);
  }
  const rule = (y: number, lineWidth: number, alpha: number) => {
    ctx.globalAlpha = alpha;
    ctx.lineWidth = lineWidth;
    ctx.strokeStyle = o.colors.grid;
    ctx.beginPath();
    ctx.moveTo(plot.left, y);
    ctx.lineTo(plot.right, y);
    ctx.stroke();
  };
  rule(plot.bottom, 0.8, 0.25);
  rule(plot.top, 0.4, 0.15);
  ctx.restore();

  // Time labels 14 px below the plot.
  ctx.save();
  ctx.font = "10px sans-serif";
  ctx.fillStyle = o.colors.text;
  ctx.textBaseline = "middle";
  for (const label of timeLabels(points, o.range, width)) {
    ctx.textAlign = label.align;
    ctx.fillText(label.text, label.x, plot.bottom + 14);
  }
  ctx.restore();

  const n = points.length;
  const line = (pick: (p: GraphPoint) => number, color: string) => {
    const xy = points.map((p, i) => [pointX(i, n, width), valueY(pick(p), range, plot)] as [number, number]);
    const trace = () => {
      ctx.moveTo(xy[0][0], xy[0][1]);
      if (o.style === "smooth") for (const s of smoothSegments(xy)) ctx.quadraticCurveTo(s.control[0], s.control[1], s.end[0], s.end[1]);
      else for (let i = 1; i < xy.length; i++) ctx.lineTo(xy[i][0], xy[i][1]);
    };
    ctx.save();
    if (o.style === "smooth") {
      const gradient = ctx.createLinearGradient(0, plot.top, 0, plot.bottom);
      // The line's colour at 15 % (hex alpha 26) at the top, clear at the bottom; any CSS colour works.
      gradient.addColorStop(0, alpha(color, 0.15));
      gradient.addColorStop(1, alpha(color, 0));
      ctx.beginPath();
      trace();
      ctx.lineTo(xy[xy.length - 1][0], plot.bottom);
      ctx.lineTo(xy[0][0], plot.bottom);
      ctx.closePath();
      ctx.fillStyle = gradient;
      ctx.fill();
    }
    ctx.globalAlpha = LINE_ALPHA;
    ctx.strokeStyle = color;
    ctx.lineWidth = LINE_WIDTH;
    ctx.lineCap = "round";
    ctx.lineJoin = "round";
    ctx.beginPath();
    trace();
    ctx.stroke();
    ctx.restore();
  };
  line((p) => p.down, o.colors.down);
  line((p) => p.up, o.colors.up);
}

/** The hover crosshair: a dashed vertical line through the point, a horizontal one at its larger value. */
export function drawCrosshair(
  ctx: CanvasRenderingContext2D,
  size: { width: number; height: number },
  at: { x: number; y: number } | null,
  color: string,
): void {
  ctx.clearRect(0, 0, size.width, size.height);
  if (!at) return;
  const plot = plotArea(size.width, size.height);
  ctx.save();
  ctx.globalAlpha = 0.6;
  ctx.strokeStyle = color;
  ctx.lineWidth = 1;
  ctx.setLineDash([4, 4]);
  ctx.beginPath();
  ctx.moveTo(at.x, plot.top);
  ctx.lineTo(at.x, plot.bottom);
  ctx.moveTo(plot.left, at.y);
  ctx.lineTo(plot.right, at.y);
  ctx.stroke();
  ctx.restore();
}

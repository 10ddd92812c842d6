import { useEffect, useRef, useState } from "react";
import { useTheme } from "@mui/material";

export interface TrafficSample {
  up: number;
  down: number;
  upTotal: number;
  downTotal: number;
}

const SAMPLES = 32;
const WIDTH = 310;
const zero = (): TrafficSample => ({ up: 0, down: 0, upTotal: 0, downTotal: 0 });

/** Height of a value (bytes per second) in a box `height` high, split into seven bands. */
export function trafficY(v: number, height: number): number {
  const h = height / 7;
  const bottom = height;
  if (v <= 0) return bottom - 1;
  if (v <= 10) return bottom - (v / 10) * h;
  if (v <= 100) return bottom - (v / 100 + 1) * h;
  if (v <= 1024) return bottom - (v / 1024 + 2) * h;
  if (v <= 10240) return bottom - (v / 10240 + 3) * h;
  if (v <= 102400) return bottom - (v / 102400 + 4) * h;
  if (v <= 1048576) return bottom - (v / 1048576 + 5) * h;
  if (v <= 10485760) return bottom - (v / 10485760 + 6) * h;
  return 1;
}

/** Appends a sample once anything moved; the buffer keeps at most 32. */
export function pushSample(buffer: TrafficSample[], sample: TrafficSample | null): TrafficSample[] {
  const s = sample ?? zero();
  const moving = s.up || s.down || buffer.some((b) => b.up || b.down);
  if (!moving) return buffer;
  const next = [...buffer];
  if (next.length > SAMPLES) next.shift();
  next.push(s);
  return next;
}

export function TrafficGraph({ frame }: { frame: TrafficSample | null }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const pending = useRef<TrafficSample | null>(null);
  const buffer = useRef<TrafficSample[]>(Array.from({ length: SAMPLES }, zero));
  const [smooth, setSmooth] = useState(true);
  const theme = useTheme();

  useEffect(() => {
    pending.current = frame;
  }, [frame]);

  useEffect(() => {
    const draw = () => {
      const c = canvas.current;
      const ctx = c?.getContext?.("2d");
      if (!c || !ctx) return;
      const width = c.width;
      const height = c.height;
      const step = width / 31;
      ctx.clearRect(0, 0, width, height);
      ctx.globalAlpha = 1;
      ctx.lineWidth = 2;
      ctx.strokeStyle = theme.palette.divider || "rgba(0, 0, 0, 0.12)";
      for (const band of [1, 4]) {
        ctx.beginPath();
        ctx.moveTo(0, (height / 7) * band);
        ctx.lineTo(width, (height / 7) * band);
        ctx.stroke();
      }
      const curve = (values: number[], color: string, alphaValue: number) => {
        ctx.globalAlpha = alphaValue;
        ctx.lineWidth = 4;
        ctx.strokeStyle = color;
        ctx.beginPath();
        const pts = values.map((v, i) => [step * (i - 1) + (smooth ? 3 : 0), trafficY(v, height)] as const);
        pts.forEach(([x, y], i) => {
          if (i === 0) ctx.moveTo(x, y);
          else if (smooth) {
            const [px, py] = pts[i - 1];
            ctx.quadraticCurveTo(px, py, (px + x) / 2, (py + y) / 2);
          } else ctx.lineTo(x, y);
        });
        ctx.stroke();
      };
      const b = buffer.current;
      curve(b.map((s) => s.up), theme.palette.secondary.main || "#9c27b0", 0.6);
      curve(b.map((s) => s.down), theme.palette.primary.main || "#5b5c9d", 1);
      c.style.transition = "none";
      c.style.transform = "translateX(0)";
      requestAnimationFrame(() => {
        c.style.transition = "transform 1000ms linear";
        c.style.transform = `translateX(-${(step / width) * 100}%)`;
      });
    };
    draw();
    const timer = setInterval(() => {
      buffer.current = pushSample(buffer.current, pending.current);
      pending.current = null;
      draw();
    }, 1000);
    return () => clearInterval(timer);
  }, [smooth, theme]);

  return (
    <div style={{ height: 60, overflow: "hidden", cursor: "pointer" }} onClick={() => setSmooth((s) => !s)}>
      <canvas ref={canvas} width={WIDTH} height={60} style={{ width: `${(31 / 30) * 100}%`, height: 60 }} />
    </div>
  );
}

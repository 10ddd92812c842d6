// The home page's traffic graph: upload and download speed over the last 1, 5 or 10 minutes on a
// canvas, with a crosshair canvas above it for the pointer. It draws on animation frames only, and
// not at all while the document is hidden, the window is out of focus (unless pausing is off) or
// the newest point is stale; an unchanged point list causes no redraw.
import { forwardRef, useCallback, useEffect, useImperativeHandle, useLayoutEffect, useRef, useState, type PointerEvent } from "react";
import { Box, Typography, useTheme } from "@mui/material";
import { alpha } from "@mui/material/styles";
import dayjs from "dayjs";
import { useTranslation } from "react-i18next";

import { formatBytes } from "@/utils/format";
import {
  hoverIndex, nextRange, pointX, samePoints, shouldDraw, tooltipPlacement, valueY, verticalRange, plotArea,
  type GraphPoint, type RangeMinutes,
} from "@/features/home/api/traffic-graph-geometry";
import { drawCrosshair, drawTrafficGraph, type LineStyle } from "@/features/home/components/draw-traffic-graph";

export const TARGET_FPS = 15;
const POINTS_DEBOUNCE_MS = 50;

export interface TrafficGraphHandle {
  toggleStyle: () => void;
}

interface Props {
  dataPoints: readonly GraphPoint[];
  compressedSize: number;
  requestRange: (minutes: number) => void;
  pauseOnBlur: boolean;
}

interface Tooltip {
  x: number;
  y: number;
  index: number;
}

const speed = (v: number) => {
  const [value, unit] = formatBytes(v);
  return `${value}${unit}/s`;
};

function useWindowFocused(): boolean {
  const [focused, setFocused] = useState(() => typeof document === "undefined" || document.hasFocus());
  useEffect(() => {
    const on = () => setFocused(true);
    const off = () => setFocused(false);
    window.addEventListener("focus", on);
    window.addEventListener("blur", off);
    return () => {
      window.removeEventListener("focus", on);
      window.removeEventListener("blur", off);
    };
  }, []);
  return focused;
}

export const EnhancedCanvasTrafficGraph = forwardRef<TrafficGraphHandle, Props>(function EnhancedCanvasTrafficGraph(
  { dataPoints, compressedSize, requestRange, pauseOnBlur },
  ref,
) {
  const { t } = useTranslation();
  const theme = useTheme();
  const [range, setRange] = useState<RangeMinutes>(10);
  const [style, setStyle] = useState<LineStyle>("smooth");
  const [shown, setShown] = useState<readonly GraphPoint[]>([]);
  const [tooltip, setTooltip] = useState<Tooltip | null>(null);
  const [size, setSize] = useState({ width: 0, height: 0 });
  const focused = useWindowFocused();
  const box = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const overlay = useRef<HTMLCanvasElement>(null);
  const frame = useRef<number | null>(null);
  const pointerFrame = useRef<number | null>(null);
  const pointer = useRef<{ x: number; y: number } | null>(null);

  useImperativeHandle(ref, () => ({ toggleStyle: () => setStyle((s) => (s === "smooth" ? "linear" : "smooth")) }), []);

  // Each range is asked of the sampler once when chosen, whoever holds the graph.
  const request = useRef(requestRange);
  request.current = requestRange;
  useEffect(() => request.current(range), [range]);

  // A new list replaces the shown one 50 ms after it came; an equal list changes nothing.
  useEffect(() => {
    const timer = setTimeout(() => setShown((prev) => (samePoints(prev, dataPoints) ? prev : dataPoints)), POINTS_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [dataPoints]);

  // The element's size; the window's where element resizes cannot be observed.
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => {
      const r = el.getBoundingClientRect();
      setSize((s) => (s.width === r.width && s.height === r.height ? s : { width: r.width, height: r.height }));
    };
    measure();
    if (typeof ResizeObserver !== "undefined") {
      const observer = new ResizeObserver(measure);
      observer.observe(el);
      return () => observer.disconnect();
    }
    window.addEventListener("resize", measure);
    return () => window.removeEventListener("resize", measure);
  }, []);

  const colors = {
    up: theme.palette.secondary.main,
    down: theme.palette.primary.main,
    grid: theme.palette.divider,
    text: theme.palette.text.secondary,
    labelBackground: alpha(theme.palette.background.paper, 0.8),
  };
  const latest = useRef({ shown, style, range, colors, size, focused, pauseOnBlur });
  latest.current = { shown, style, range, colors, size, focused, pauseOnBlur };

  const prepare = (c: HTMLCanvasElement | null, s: { width: number; height: number }) => {
    const ctx = c?.getContext("2d");
    if (!c || !ctx || s.width === 0 || s.height === 0) return null;
    const dpr = window.devicePixelRatio || 1;
    const w = Math.max(1, Math.floor(s.width * dpr));
    const h = Math.max(1, Math.floor(s.height * dpr));
    if (c.width !== w) c.width = w;
    if (c.height !== h) c.height = h;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    return ctx;
  };

  const draw = useCallback(() => {
    const l = latest.current;
    const newest = l.shown.at(-1)?.timestamp;
    if (!shouldDraw({ hidden: document.visibilityState === "hidden", focused: l.focused, pauseOnBlur: l.pauseOnBlur, newest, now: Date.now() })) return;
    const ctx = prepare(canvas.current, l.size);
    if (!ctx) return;
    drawTrafficGraph(ctx, l.size, l.shown, { range: l.range, style: l.style, colors: l.colors });
  }, []);

  const schedule = useCallback(() => {
    if (frame.current !== null) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = null;
      draw();
    });
  }, [draw]);

  useEffect(() => schedule(), [shown, style, range, size, focused, theme, schedule]);

  useEffect(
    () => () => {
      if (frame.current !== null) cancelAnimationFrame(frame.current);
      if (pointerFrame.current !== null) cancelAnimationFrame(pointerFrame.current);
    },
    [],
  );

  // The crosshair and tooltip follow the pointer once per frame, and only when they moved a pixel.
  const updateHover = useCallback(() => {
    pointerFrame.current = null;
    const l = latest.current;
    const p = pointer.current;
    const n = l.shown.length;
    const ctx = prepare(overlay.current, l.size);
    if (!p || n === 0) {
      if (ctx) drawCrosshair(ctx, l.size, null, l.colors.text);
      setTooltip(null);
      return;
    }
    const index = hoverIndex(p.x, n, l.size.width);
    const point = l.shown[index];
    const x = pointX(index, n, l.size.width);
    const y = valueY(Math.max(point.up, point.down), verticalRange(l.shown), plotArea(l.size.width, l.size.height));
    setTooltip((prev) => {
      if (prev && prev.index === index && Math.abs(prev.x - p.x) < 1 && Math.abs(prev.y - p.y) < 1) return prev;
      return { x: p.x, y: p.y, index };
    });
    if (ctx) drawCrosshair(ctx, l.size, { x, y }, l.colors.text);
  }, []);

  // New points or a new size move the point under a resting pointer: the crosshair follows.
  useEffect(() => {
    if (pointer.current && pointerFrame.current === null) pointerFrame.current = requestAnimationFrame(updateHover);
  }, [shown, size, updateHover]);

  const onPointerMove = (e: PointerEvent<HTMLDivElement>) => {
    const r = e.currentTarget.getBoundingClientRect();
    pointer.current = { x: e.clientX - r.left, y: e.clientY - r.top };
    if (pointerFrame.current === null) pointerFrame.current = requestAnimationFrame(updateHover);
  };
  const onPointerLeave = () => {
    pointer.current = null;
    if (pointerFrame.current === null) pointerFrame.current = requestAnimationFrame(updateHover);
  };

  const hovered = tooltip ? shown[tooltip.index] : undefined;
  const placement = tooltip ? tooltipPlacement(tooltip.x, tooltip.y) : null;
  const overlayText = { position: "absolute", fontSize: 11, lineHeight: "14px", pointerEvents: "none", userSelect: "none" } as const;

  return (
    <Box
      ref={box}
      className="traffic-graph"
      data-style={style}
      data-range={range}
      onPointerMove={onPointerMove}
      onPointerLeave={onPointerLeave}
      sx={{ position: "relative", width: "100%", height: "100%", cursor: "pointer" }}
    >
      <canvas ref={canvas} className="traffic-graph__lines" style={{ position: "absolute", inset: 0, width: "100%", height: "100%" }} />
      <canvas ref={overlay} className="traffic-graph__hover" style={{ position: "absolute", inset: 0, width: "100%", height: "100%", pointerEvents: "none" }} />
      <Typography
        component="button"
        className="traffic-graph__range"
        onClick={(e) => {
          e.stopPropagation();
          setRange((r) => nextRange(r));
        }}
        sx={{ ...overlayText, pointerEvents: "auto", cursor: "pointer", top: 4, left: 40, border: 0, p: 0, background: "none", color: "text.secondary", fontWeight: 600 }}
      >
        {t("home.components.traffic.patterns.minutes", { time: range })}
      </Typography>
      <Box sx={{ ...overlayText, top: 4, right: 16, display: "flex", gap: 1 }}>
        <Box component="span" sx={{ color: colors.up }}>
          {t("home.components.traffic.legends.upload")}
        </Box>
        <Box component="span" sx={{ color: colors.down }}>
          {t("home.components.traffic.legends.download")}
        </Box>
      </Box>
      <Box className="traffic-graph__style" sx={{ ...overlayText, bottom: 2, right: 16, color: "text.disabled" }}>
        {t(style === "smooth" ? "home.components.traffic.chartStyles.smooth" : "home.components.traffic.chartStyles.linear")}
      </Box>
      <Box className="traffic-graph__diagnostics" sx={{ ...overlayText, bottom: 2, left: 4, color: "text.disabled", fontSize: 9 }}>
        {t("home.components.traffic.diagnostics", { points: shown.length, compressed: compressedSize, fps: TARGET_FPS })}
      </Box>
      {hovered && placement && (
        <Box
          className="traffic-graph__tooltip"
          sx={{
            position: "absolute",
            left: placement.left,
            top: placement.top,
            transform: placement.flipped ? "translate(-100%, -100%)" : "translate(0, -100%)",
            pointerEvents: "none",
            bgcolor: "background.paper",
            border: "1px solid",
            borderColor: "divider",
            borderRadius: 1,
            boxShadow: 2,
            px: 1,
            py: 0.5,
            fontSize: 11,
            whiteSpace: "nowrap",
            zIndex: 1,
          }}
        >
          <div>{typeof hovered.timestamp === "number" ? dayjs(hovered.timestamp).format("HH:mm:ss") : t("home.components.traffic.unknownTime")}</div>
          <Box sx={{ color: colors.up }}>{`↑ ${speed(hovered.up)}`}</Box>
          <Box sx={{ color: colors.down }}>{`↓ ${speed(hovered.down)}`}</Box>
        </Box>
      )}
    </Box>
  );
});

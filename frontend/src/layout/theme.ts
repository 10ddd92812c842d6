// The colour theme built from the settings: palette defaults per mode, the root style variables,
// and the style element "zelto-theme" that carries the user's CSS before a fixed block.
import { alpha, createTheme, type Theme } from "@mui/material/styles";

import type { IZeltoTheme } from "@/services/types";
import type { WindowTheme } from "@/services/window";

export type ColorMode = WindowTheme;

export const THEME_DEFAULTS: Record<ColorMode, Required<Omit<IZeltoTheme, "font_family" | "css_injection">> & { background: string }> = {
  light: {
    primary_color: "#007AFF",
    secondary_color: "#FC9B76",
    primary_text: "#000000",
    secondary_text: "#3C3C4399",
    info_color: "#007AFF",
    error_color: "#FF3B30",
    warning_color: "#FF9500",
    success_color: "#06943D",
    background: "#F5F5F5",
  },
  dark: {
    primary_color: "#0A84FF",
    secondary_color: "#FF9F0A",
    primary_text: "#FFFFFF",
    secondary_text: "#EBEBF599",
    info_color: "#0A84FF",
    error_color: "#FF453A",
    warning_color: "#FF9F0A",
    success_color: "#30D158",
    background: "#2E303D",
  },
};

export const DEFAULT_FONT_FAMILY = [
  "-apple-system", "BlinkMacSystemFont", "Microsoft YaHei UI", "Microsoft YaHei", "Roboto", "Helvetica Neue",
  "Arial", "sans-serif", "Apple Color Emoji",
].map((f) => (f.includes(" ") && !f.startsWith('"') ? `"${f}"` : f)).join(", ");

const pick = (value: string | undefined, fallback: string) => (value && value.trim() ? value : fallback);

export function resolvedColors(mode: ColorMode, setting: IZeltoTheme | undefined) {
  const d = THEME_DEFAULTS[mode];
  const s = setting ?? {};
  return {
    primary: pick(s.primary_color, d.primary_color),
    secondary: pick(s.secondary_color, d.secondary_color),
    primaryText: pick(s.primary_text, d.primary_text),
    secondaryText: pick(s.secondary_text, d.secondary_text),
    info: pick(s.info_color, d.info_color),
    error: pick(s.error_color, d.error_color),
    warning: pick(s.warning_color, d.warning_color),
    success: pick(s.success_color, d.success_color),
    background: d.background,
  };
}

function themeFrom(mode: ColorMode, setting: IZeltoTheme | undefined): Theme {
  const c = resolvedColors(mode, setting);
  const font = setting?.font_family?.trim();
  return createTheme({
    breakpoints: { values: { xs: 0, sm: 650, md: 900, lg: 1200, xl: 1536 } },
    palette: {
      mode,
      primary: { main: c.primary },
      secondary: { main: c.secondary },
      info: { main: c.info },
      error: { main: c.error },
      warning: { main: c.warning },
      success: { main: c.success },
      text: { primary: c.primaryText, secondary: c.secondaryText },
      background: { default: c.background, paper: c.background },
    },
    shadows: Array(25).fill("none") as Theme["shadows"],
    typography: { fontFamily: font ? `${font}, ${DEFAULT_FONT_FAMILY}` : DEFAULT_FONT_FAMILY },
  });
}

export function buildTheme(mode: ColorMode, setting: IZeltoTheme | undefined): Theme {
  try {
    return themeFrom(mode, setting);
  } catch (error) {
    console.error("Failed to build the theme from the settings:", error);
    return themeFrom(mode, undefined);
  }
}

export function rootVariables(mode: ColorMode, primary: string): Record<string, string> {
  const dark = mode === "dark";
  let primaryAlpha: string;
  try {
    primaryAlpha = alpha(primary, 0.1);
  } catch {
    primaryAlpha = alpha(THEME_DEFAULTS[mode].primary_color, 0.1);
  }
  return {
    "--divider-color": dark ? "rgba(255, 255, 255, 0.06)" : "rgba(0, 0, 0, 0.06)",
    "--background-color": dark ? "#2E303D" : "#ECECEC",
    "--selection-color": dark ? "#3E3E3E" : "#f5f5f5",
    "--scroller-color": dark ? "#555555" : "#90939980",
    "--primary-main": primary,
    "--background-color-alpha": primaryAlpha,
    "--window-border-color": dark ? "#1E1E1E" : "#cccccc",
    "--scrollbar-bg": dark ? "#2E303D" : "#f1f1f1",
    "--scrollbar-thumb": dark ? "#555555" : "#c1c1c1",
  };
}

const UNSCOPABLE_AT_RULES = [
  "@charset", "@import", "@namespace", "@font-face", "@keyframes", "@counter-style", "@page", "@property",
  "@font-feature-values", "@color-profile",
];

let scopeSupport: boolean | null = null;

export function supportsScopedStyles(): boolean {
  if (scopeSupport !== null) return scopeSupport;
  try {
    const probe = document.createElement("style");
    probe.textContent = "@scope (:root) { }";
    document.head.appendChild(probe);
    scopeSupport = (probe.sheet?.cssRules.length ?? 0) > 0;
    probe.remove();
  } catch {
    scopeSupport = false;
  }
  return scopeSupport;
}

/** The user's CSS, scoped below the document root where the web view can scope it. */
export function customCss(text: string | undefined, scoped: boolean = supportsScopedStyles()): string {
  if (!text || !text.trim()) return "";
  const lower = text.toLowerCase();
  if (!scoped || UNSCOPABLE_AT_RULES.some((r) => lower.includes(r))) return text;
  return `@scope ([data-css-injection-root]) to (.view-lines, .margin, .overlays, .mtk1) {\n${text}\n}`;
}

export function fixedThemeCss(mode: ColorMode): string {
  const dark = mode === "dark";
  return `
::-webkit-scrollbar { width: 8px; height: 8px; background: var(--scrollbar-bg); }
::-webkit-scrollbar-thumb { background: var(--scrollbar-thumb); border-radius: 4px; }
::-webkit-scrollbar-thumb:hover { background: ${dark ? "#666666" : "#a1a1a1"}; }
body { font-family: ${DEFAULT_FONT_FAMILY}; background-color: var(--background-color); }
.MuiPaper-root { border-color: var(--window-border-color) !important; }
.MuiDialog-paper { background-color: ${dark ? "#2E303D" : "#ffffff"} !important; }
* { outline: none !important; box-shadow: none !important; }
`;
}

export function applyThemeToDocument(mode: ColorMode, setting: IZeltoTheme | undefined): void {
  const root = document.documentElement;
  const vars = rootVariables(mode, resolvedColors(mode, setting).primary);
  for (const [k, v] of Object.entries(vars)) root.style.setProperty(k, v);
  root.setAttribute("data-css-injection-root", "true");
  let style = document.getElementById("zelto-theme") as HTMLStyleElement | null;
  if (!style) {
    style = document.createElement("style");
    style.id = "zelto-theme";
    document.head.appendChild(style);
  }
  style.textContent = customCss(setting?.css_injection) + fixedThemeCss(mode);
}

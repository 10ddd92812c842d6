import { useEffect, useLayoutEffect, useMemo, useState, type ReactNode } from "react";
import { CssBaseline, Paper, ThemeProvider } from "@mui/material";
import { Outlet } from "react-router-dom";

import { AppErrorBoundary } from "@/components/base";
import { NavigationMenu } from "@/layout/NavigationMenu";
import { NoticeManager } from "@/layout/NoticeManager";
import { PendingFailureWatcher } from "@/layout/PendingFailureWatcher";
import { PrivilegePrompt } from "@/layout/PrivilegePrompt";
import { ServiceMigrationPrompt } from "@/layout/ServiceMigrationPrompt";
import { useBackendEvents } from "@/layout/backend-events";
import { WindowControls } from "@/layout/WindowControls";
import { applyThemeToDocument, buildTheme, type ColorMode } from "@/layout/theme";
import { applyDateLocale, useLanguage } from "@/layout/use-language";
import { currentWindow } from "@/services/window";
import { useThemeMode, useWindow } from "@/services/window-context";
import type { PendingFailure } from "@/services/types";
import { useZelto } from "@/services/zelto";

let overlayHidden = false;

/** Fades the start-up overlay once, then removes it. */
export function hideStartupOverlay() {
  if (overlayHidden) return;
  overlayHidden = true;
  const el = document.getElementById("initial-loading-overlay");
  if (!el) return;
  el.setAttribute("data-hidden", "true");
  setTimeout(() => el.remove(), 200);
}

function useFollowTheme(themeMode: string | undefined, setMode: (m: ColorMode) => void) {
  useEffect(() => {
    if (themeMode === "light" || themeMode === "dark") {
      setMode(themeMode);
      currentWindow.setTheme(themeMode).catch((e) => console.error(`Failed to set window theme to ${themeMode}:`, e));
      return;
    }
    if (themeMode !== "system") return;
    let unlisten: (() => void) | undefined;
    let gone = false;
    // A shell that cannot see the desktop (the headless one, whose desktop is the page's browser)
    // answers no theme: the browser's own colour scheme is the system's then, and is followed.
    const scheme = typeof window.matchMedia === "function" ? window.matchMedia("(prefers-color-scheme: dark)") : null;
    let fromBrowser = false;
    const followBrowser = () => fromBrowser && !gone && setMode(scheme?.matches ? "dark" : "light");
    const take = (t: unknown) => {
      if (gone) return;
      fromBrowser = t === null || t === undefined;
      if (fromBrowser) followBrowser();
      else setMode(t === "dark" ? "dark" : "light");
    };
    scheme?.addEventListener?.("change", followBrowser);
    const timer = setTimeout(() => {
      currentWindow
        .theme()
        .then(take)
        .catch((e) => console.error("Failed to get initial system theme:", e));
    }, 0);
    currentWindow
      .onThemeChanged(take)
      .then((u) => (gone ? u() : (unlisten = u)))
      .catch((e) => console.error("Failed to get initial system theme:", e));
    currentWindow.setTheme(null).catch((e) => console.error("Failed to set window theme to follow system (setTheme(null)):", e));
    return () => {
      gone = true;
      clearTimeout(timer);
      scheme?.removeEventListener?.("change", followBrowser);
      try {
        unlisten?.();
      } catch (e) {
        console.error("Failed to unlisten from theme changes:", e);
      }
    };
  }, [themeMode, setMode]);
}

/**
 * The theme of the window: the pages and everything drawn beside them (the application dialogs)
 * sit inside it, so the settings' colours and font reach them all.
 */
export function LayoutTheme({ children }: { children: ReactNode }) {
  const { mode, setMode } = useThemeMode();
  const { zelto } = useZelto();
  useFollowTheme(zelto?.theme_mode, setMode);
  const theme = useMemo(() => buildTheme(mode, zelto?.theme_setting), [mode, zelto?.theme_setting]);
  useLayoutEffect(() => applyThemeToDocument(mode, zelto?.theme_setting), [mode, zelto?.theme_setting]);
  return (
    <ThemeProvider theme={theme}>
      <CssBaseline enableColorScheme />
      {children}
    </ThemeProvider>
  );
}

export function Layout() {
  const { zelto } = useZelto();
  const { decorated } = useWindow();
  const { switchLanguage } = useLanguage();
  const macos = typeof navigator !== "undefined" && navigator.userAgent.includes("Mac OS X");
  const [privilegeFailure, setPrivilegeFailure] = useState<PendingFailure | null>(null);

  useBackendEvents();
  useEffect(() => hideStartupOverlay(), []);
  useEffect(() => {
    if (!zelto?.language) return;
    applyDateLocale(zelto.language);
    void switchLanguage(zelto.language);
  }, [zelto?.language, switchLanguage]);

  const classes = [macos ? "macos" : "windows", "layout", zelto?.collapse_navbar ? "layout--nav-collapsed" : ""].filter(Boolean);

  return (
    <>
      <NoticeManager position={zelto?.notice_position} />
      <ServiceMigrationPrompt />
      <PrivilegePrompt failure={privilegeFailure} />
      <PendingFailureWatcher onPrivilegeFailure={setPrivilegeFailure} />
      <Paper
        square
        elevation={0}
        className={classes.join(" ")}
        onContextMenu={(e) => {
          if (macos) return;
          const el = e.target as HTMLElement;
          if (el.closest("input, textarea, [contenteditable='true']")) return;
          e.preventDefault();
        }}
        sx={{ width: "100%", height: "100%", display: "flex", flexDirection: "column", overflow: "hidden", bgcolor: "background.default" }}
      >
        {decorated === false && (
          <div className="the_titlebar" style={{ height: 36, padding: 10, boxSizing: "border-box", display: "flex", alignItems: "center", borderBottom: "1px solid var(--divider-color)", flex: "0 0 auto" }}>
            <div className="the_titlebar-drag-region" data-drag-region="true" style={{ flex: 1, height: "100%" }} />
            <WindowControls macos={macos} />
          </div>
        )}
        <div className="layout-content" style={{ flex: 1, minHeight: 0, display: "flex" }}>
          <NavigationMenu />
          <div className="layout-right" style={{ flex: 1, minWidth: 0, position: "relative" }}>
            <div className="the-bar" style={{ height: 36 }} />
            <div className="the-content" style={{ position: "absolute", top: 5, right: 1, bottom: 0, left: 0 }}>
              <AppErrorBoundary>
                <Outlet />
              </AppErrorBoundary>
            </div>
          </div>
        </div>
      </Paper>
    </>
  );
}

// What the window's parts share about the window itself: its colour mode, whether an update is
// downloading, and the main window's controls. Start-up provides them around everything; the window
// shell and the pages read them, so they sit below both.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";

import { currentWindow, type WindowTheme as ColorMode } from "@/services/window";

// --- colour mode -----------------------------------------------------------------------------------

const ThemeModeContext = createContext<{ mode: ColorMode; setMode: (m: ColorMode) => void } | null>(null);

export function ThemeModeProvider({ initialMode, children }: { initialMode: ColorMode; children: ReactNode }) {
  const [mode, setMode] = useState<ColorMode>(initialMode);
  const value = useMemo(() => ({ mode, setMode }), [mode]);
  return <ThemeModeContext.Provider value={value}>{children}</ThemeModeContext.Provider>;
}

export function useThemeMode() {
  const ctx = useContext(ThemeModeContext);
  if (!ctx) throw new Error("useThemeMode must be used within ThemeModeProvider");
  return ctx;
}

// --- update download state -------------------------------------------------------------------------

const UpdateStateContext = createContext<[boolean, (v: boolean) => void]>([false, () => {}]);

export function UpdateStateProvider({ children }: { children: ReactNode }) {
  const state = useState(false);
  return <UpdateStateContext.Provider value={state}>{children}</UpdateStateContext.Provider>;
}

export const useUpdateState = () => useContext(UpdateStateContext);

// --- the main window -------------------------------------------------------------------------------

interface WindowCtx {
  decorated: boolean | null;
  maximized: boolean | null;
  minimize: () => Promise<void>;
  close: () => Promise<void>;
  toggleMaximize: () => Promise<void>;
  toggleFullscreen: () => Promise<void>;
  refreshDecorated: () => Promise<boolean | null>;
  toggleDecorations: () => Promise<void>;
  currentWindow: typeof currentWindow;
}

const WindowContext = createContext<WindowCtx | null>(null);
const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));
const logged = (what: string) => (e: unknown) => console.error(`Failed to ${what}:`, e);

export function WindowProvider({ children }: { children: ReactNode }) {
  const [decorated, setDecorated] = useState<boolean | null>(null);
  const [maximized, setMaximized] = useState<boolean | null>(null);
  const lastSize = useRef<string | null>(null);

  const refreshDecorated = useCallback(async () => {
    try {
      const d = await currentWindow.isDecorated();
      setDecorated(d);
      return d;
    } catch (e) {
      logged("read the window decorations")(e);
      return null;
    }
  }, []);

  useEffect(() => {
    void refreshDecorated();
    currentWindow.call("set_minimizable", { value: true }).catch(logged("make the window minimisable"));
    let timer: ReturnType<typeof setTimeout> | undefined;
    let unlisten: (() => void) | undefined;
    let gone = false;
    currentWindow
      .onResized((size) => {
        clearTimeout(timer);
        timer = setTimeout(() => {
          const key = JSON.stringify(size);
          if (key === lastSize.current) return;
          lastSize.current = key;
          currentWindow.isMaximized().then(setMaximized, logged("read the maximised state"));
        }, 300);
      })
      .then((u) => (gone ? u() : (unlisten = u)))
      .catch(logged("listen to window resizes"));
    return () => {
      gone = true;
      clearTimeout(timer);
      unlisten?.();
    };
  }, [refreshDecorated]);

  const value = useMemo<WindowCtx>(
    () => ({
      decorated,
      maximized,
      minimize: async () => {
        await wait(10);
        await currentWindow.call("minimize").catch(logged("minimise the window"));
      },
      close: async () => {
        await wait(20);
        await currentWindow.call("close").catch(logged("close the window"));
      },
      toggleMaximize: async () => {
        try {
          const isMax = await currentWindow.isMaximized();
          await currentWindow.call(isMax ? "unmaximize" : "maximize");
          setMaximized(!isMax);
        } catch (e) {
          logged("toggle maximise")(e);
        }
      },
      toggleFullscreen: async () => {
        try {
          const full = await currentWindow.call<boolean>("is_fullscreen");
          await currentWindow.call("set_fullscreen", { value: !full });
        } catch (e) {
          logged("toggle full screen")(e);
        }
      },
      refreshDecorated,
      toggleDecorations: async () => {
        try {
          const d = await currentWindow.isDecorated();
          await currentWindow.call("set_decorations", { value: !d });
          setDecorated(!d);
        } catch (e) {
          logged("toggle the decorations")(e);
        }
      },
      currentWindow,
    }),
    [decorated, maximized, refreshDecorated],
  );
  return <WindowContext.Provider value={value}>{children}</WindowContext.Provider>;
}

export function useWindow(): WindowCtx {
  const ctx = useContext(WindowContext);
  if (!ctx) throw new Error("useWindow must be used within WindowProvider");
  return ctx;
}

// The window "main" as the front end drives it: the shell's window plugin commands and the window
// events the shell sends to the page. It sits in services because the live-data hooks pause on the
// window's visibility as much as the window shell reads its state.
import { invoke, listen } from "@/services/ipc";

export type WindowTheme = "light" | "dark";

/** Window events the shells send to the page. */
export const WINDOW_EVENTS = {
  resize: "window://resize",
  themeChanged: "window://theme-changed",
  /** Payload true when the window gained the focus, false when it lost it. */
  focusChanged: "window://focus-changed",
  /** The user asked to close the window (its close button, the desktop's close action). */
  closeRequested: "window://close-requested",
  /** Files dragged over or dropped on the window: {type: "enter" | "over" | "leave" | "drop", paths}. */
  dragDrop: "window://drag-drop",
} as const;

export interface DragDropEvent {
  type?: string;
  paths?: string[];
}

/** Window operations of the window "main", called through the shell's window plugin. */
export const currentWindow = {
  label: "main",
  call: <T,>(op: string, args: Record<string, unknown> = {}) => invoke<T>(`plugin:window|${op}`, { label: "main", ...args }),
  isDecorated: () => currentWindow.call<boolean>("is_decorated"),
  isMaximized: () => currentWindow.call<boolean>("is_maximized"),
  isMinimized: () => currentWindow.call<boolean>("is_minimized"),
  isVisible: () => currentWindow.call<boolean>("is_visible"),
  theme: () => currentWindow.call<WindowTheme | null>("theme"),
  setTheme: (theme: WindowTheme | null) => currentWindow.call<void>("set_theme", { value: theme }),
  onResized: (h: (size: unknown) => void) => listen(WINDOW_EVENTS.resize, h),
  onThemeChanged: (h: (theme: unknown) => void) => listen(WINDOW_EVENTS.themeChanged, h),
  onFocusChanged: (h: (focused: boolean) => void) => listen<unknown>(WINDOW_EVENTS.focusChanged, (p) => h(p === true)),
  onCloseRequested: (h: () => void) => listen(WINDOW_EVENTS.closeRequested, () => h()),
  onDragDrop: (h: (event: DragDropEvent | undefined) => void) => listen<DragDropEvent | undefined>(WINDOW_EVENTS.dragDrop, h),
};

/** Whether the user can see the window: visible and not minimised. A failing question counts as no. */
export async function windowShown(logPrefix: string): Promise<boolean> {
  try {
    const [visible, minimized] = await Promise.all([currentWindow.isVisible(), currentWindow.isMinimized()]);
    return visible && !minimized;
  } catch (e) {
    console.warn(`${logPrefix} window state unavailable:`, e);
    return false;
  }
}

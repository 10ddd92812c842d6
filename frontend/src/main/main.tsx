import "./polyfills";
import "./main.css";
// The headless shell's transport installs itself first when the page came from that shell.
import "@/services/headless-bridge";

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { createBrowserRouter, RouterProvider } from "react-router-dom";
import { SWRConfig } from "swr";

import { AppErrorBoundary } from "@/components/base/AppErrorBoundary";
import { bootstrapPreload, settingsReadAtStartup, startupThemeMode } from "@/main/bootstrap";
import { ThemeModeProvider, UpdateStateProvider, WindowProvider } from "@/services/window-context";
import { routes } from "@/main/routes";
import { AppDataProvider } from "@/services/app-data";
import { AppStoreProvider } from "@/services/app-store";
import { CACHE_DEFAULTS } from "@/services/cache";
import { initLanguage } from "@/services/i18n";
import { hasBridge, setBridge } from "@/services/ipc";
import { clearAllWsConnections } from "@/services/mihomo";
import { installOutsideLinks } from "@/services/outside-links";
import { createDefaultStub } from "@/services/stub";
import type { ColorMode } from "@/layout/theme";
import { isBlockedKey } from "@/utils/keys";

window.addEventListener("keydown", (e) => {
  if (isBlockedKey(e)) e.preventDefault();
});
installOutsideLinks(document);

// Without a shell (a plain browser in development, or the screenshot check) the command stub answers.
if (!hasBridge() && (import.meta.env.DEV || window.__TOLVANE_USE_STUB__)) setBridge(createDefaultStub());

const container = document.getElementById("root");
if (!container) throw new Error("No container 'root' found to render application");

window.addEventListener("error", (e) => console.error("[main] Global error:", e.error));
window.addEventListener("unhandledrejection", (e) => console.error("[main] Unhandled promise rejection:", e.reason));
const closeStreams = () => void clearAllWsConnections().catch(() => undefined);
window.addEventListener("load", closeStreams);
window.addEventListener("beforeunload", closeStreams);

function render(initialMode: ColorMode) {
  const router = createBrowserRouter(routes);
  createRoot(container!).render(
    <StrictMode>
      <ThemeModeProvider initialMode={initialMode}>
        <AppStoreProvider>
          <UpdateStateProvider>
            <AppErrorBoundary>
              <SWRConfig value={CACHE_DEFAULTS}>
                <WindowProvider>
                  <AppDataProvider>
                    <RouterProvider router={router} />
                  </AppDataProvider>
                </WindowProvider>
              </SWRConfig>
            </AppErrorBoundary>
          </UpdateStateProvider>
        </AppStoreProvider>
      </ThemeModeProvider>
    </StrictMode>,
  );
}

// The update splash shows this page only until its own replaces it: started there, the application
// would go on working behind the splash and draw its dialogs into it.
if (!window.__TOLVANE_UPDATE_SPLASH__)
  bootstrapPreload().then(
    ({ initialThemeMode }) => render(initialThemeMode),
    async (error) => {
      console.error("[main] App bootstrap failed, falling back to default language:", error);
      try {
        await initLanguage("zh");
      } catch (e) {
        console.error("[main] Fallback language initialization failed:", e);
      }
      render(startupThemeMode(settingsReadAtStartup()));
    },
  );

// Before the first render: read the settings and load the chosen language together, so the window
// never shows untranslated texts or the wrong colours.
import { getZeltoConfig } from "@/services/cmds";
import { initLanguage, readCachedLanguage, resolveLanguage, LANGUAGE_CACHE_KEY } from "@/services/i18n";
import { setZeltoSnapshot } from "@/services/zelto";
import type { IZelto } from "@/services/types";
import type { ColorMode } from "@/layout/theme";

declare global {
  interface Window {
    __ZELTO_INITIAL_THEME_MODE?: string;
  }
}

export function startupThemeMode(settings: IZelto | undefined): ColorMode {
  const wanted = settings?.theme_mode ?? window.__ZELTO_INITIAL_THEME_MODE;
  if (wanted === "light" || wanted === "dark") return wanted;
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
}

let settingsRead: IZelto | undefined;
export const settingsReadAtStartup = () => settingsRead;

export async function bootstrapPreload(): Promise<{ initialThemeMode: ColorMode }> {
  const settings = getZeltoConfig().then(
    (s) => {
      settingsRead = s;
      setZeltoSnapshot(s);
      return s;
    },
    (e) => {
      console.warn("[preload] Failed to read Zelto config:", e);
      return undefined;
    },
  );
  const cached = readCachedLanguage();
  let language: string;
  if (cached) language = resolveLanguage(cached);
  else {
    let fromSettings: string | undefined;
    try {
      fromSettings = (await settings)?.language;
    } catch (e) {
      console.warn("[preload] Failed to read language from Zelto config:", e);
    }
    language = resolveLanguage(fromSettings || navigator.language);
  }
  try {
    localStorage.setItem(LANGUAGE_CACHE_KEY, language);
  } catch (e) {
    console.warn("[i18n] Failed to cache language:", e);
  }
  const [s] = await Promise.all([settings, initLanguage(language)]);
  return { initialThemeMode: startupThemeMode(s) };
}

// `SettingsDialogs`: the openers of the application dialogs that settings rows open (backup, theme,
// layout, miscellaneous, hotkeys, lightweight mode, update). The settings page asks for them
// through this one interface, so the page does not depend on how each dialog is built; until the
// dialogs exist the openers only log what was asked.
import { createContext, useContext } from "react";

import type { UpdateInfo } from "@/features/settings/api/update-check";

export interface SettingsDialogs {
  openBackup(): void;
  openTheme(): void;
  openLayout(): void;
  openMisc(): void;
  openHotkeys(): void;
  openLightweight(): void;
  openUpdate(update: UpdateInfo): void;
}

const logOnly = (name: string) => () => console.info(`[settings] the ${name} dialog is not available yet`);

export const UNAVAILABLE_SETTINGS_DIALOGS: SettingsDialogs = {
  openBackup: logOnly("backup"),
  openTheme: logOnly("theme"),
  openLayout: logOnly("layout"),
  openMisc: logOnly("miscellaneous"),
  openHotkeys: logOnly("hotkey"),
  openLightweight: logOnly("lightweight-mode"),
  openUpdate: logOnly("update"),
};

export const SettingsDialogsContext = createContext<SettingsDialogs>(UNAVAILABLE_SETTINGS_DIALOGS);

export const useSettingsDialogs = () => useContext(SettingsDialogsContext);

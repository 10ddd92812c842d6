// The application dialogs behind the settings rows' `SettingsDialogs` openers: backup, theme,
// layout, miscellaneous, hotkeys, lightweight mode and update. They sit above the pages, so the
// layout's update badge opens the same update dialog as the settings page. A dialog exists only
// while it is open, so nothing of it runs (or calls the back end) before the user asks for it.
import { useMemo, useState, type ReactNode } from "react";

import { BackupDialog } from "@/features/backup";
import { SettingsDialogsContext, type SettingsDialogs, type UpdateInfo } from "@/features/settings";
import { HotkeyDialog } from "@/features/app-dialogs/components/HotkeyDialog";
import { LayoutDialog } from "@/features/app-dialogs/components/LayoutDialog";
import { LiteModeDialog } from "@/features/app-dialogs/components/LiteModeDialog";
import { MiscDialog } from "@/features/app-dialogs/components/MiscDialog";
import { ThemeDialog } from "@/features/app-dialogs/components/ThemeDialog";
import { UpdateDialog } from "@/features/app-dialogs/components/UpdateDialog";

type Open = "backup" | "theme" | "layout" | "misc" | "hotkeys" | "lightweight" | "update" | null;

export function AppDialogsProvider({ children }: { children: ReactNode }) {
  const [open, setOpen] = useState<Open>(null);
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const dialogs = useMemo<SettingsDialogs>(
    () => ({
      openBackup: () => setOpen("backup"),
      openTheme: () => setOpen("theme"),
      openLayout: () => setOpen("layout"),
      openMisc: () => setOpen("misc"),
      openHotkeys: () => setOpen("hotkeys"),
      openLightweight: () => setOpen("lightweight"),
      openUpdate: (u) => {
        setUpdate(u);
        setOpen("update");
      },
    }),
    [],
  );
  const close = () => setOpen(null);
  return (
    <SettingsDialogsContext.Provider value={dialogs}>
      {children}
      {open === "backup" && <BackupDialog open onClose={close} />}
      {open === "theme" && <ThemeDialog open onClose={close} />}
      {open === "layout" && <LayoutDialog open onClose={close} />}
      {open === "misc" && <MiscDialog open onClose={close} />}
      {open === "hotkeys" && <HotkeyDialog open onClose={close} />}
      {open === "lightweight" && <LiteModeDialog open onClose={close} />}
      {open === "update" && <UpdateDialog open update={update} onClose={close} />}
    </SettingsDialogsContext.Provider>
  );
}

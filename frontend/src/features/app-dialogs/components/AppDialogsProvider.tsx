// The application dialogs behind the settings rows' `SettingsDialogs` openers: backup, theme,
// layout, miscellaneous, hotkeys, lightweight mode and update. They sit above the pages, so the
// layout's update badge opens the same update dialog as the settings page.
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
      <BackupDialog open={open === "backup"} onClose={close} />
      <ThemeDialog open={open === "theme"} onClose={close} />
      <LayoutDialog open={open === "layout"} onClose={close} />
      <MiscDialog open={open === "misc"} onClose={close} />
      <HotkeyDialog open={open === "hotkeys"} onClose={close} />
      <LiteModeDialog open={open === "lightweight"} onClose={close} />
      <UpdateDialog open={open === "update"} update={update} onClose={close} />
    </SettingsDialogsContext.Provider>
  );
}

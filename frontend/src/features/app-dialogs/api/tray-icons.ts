// The tray icons the user copied into the application's "icons" folder: each name's files carry
// the stamp of their last copy (kept in local storage by the copy command's wrapper), and the
// preview is the ".ico" file when there is one, else the ".png".
export const TRAY_ICON_NAMES = ["common", "sysproxy", "tun"] as const;
export type TrayIconName = (typeof TRAY_ICON_NAMES)[number];

export function trayIconStamp(name: TrayIconName, storage: Pick<Storage, "getItem"> = localStorage): string {
  try {
    return storage.getItem(`icon_${name}_update_time`) ?? "";
  } catch {
    return "";
  }
}

/** The two candidate files of an icon, ".ico" first. */
export function trayIconFiles(appDir: string, name: TrayIconName, stamp: string): [string, string] {
  const dir = `${appDir.replace(/[\\/]+$/, "")}/icons/${name}-${stamp}`;
  return [`${dir}.ico`, `${dir}.png`];
}

/** The file to preview: the first candidate that exists, or null. */
export async function trayIconPreview(
  appDir: string,
  name: TrayIconName,
  stamp: string,
  exists: (path: string) => Promise<boolean>,
): Promise<string | null> {
  for (const file of trayIconFiles(appDir, name, stamp)) if (await exists(file).catch(() => false)) return file;
  return null;
}

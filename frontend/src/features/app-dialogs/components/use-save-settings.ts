// The Save of a settings dialog: the patch is sent, the dialog closes; a failure is shown and the
// dialog stays open with its form. A second click while a save runs does nothing.
import { useLockFn } from "@/services/mutation";
import { showNotice } from "@/services/notice";
import { useZelto } from "@/services/zelto";
import type { IZelto } from "@/services/types";

export function useSaveSettings(onClose: () => void) {
  const { patchZelto } = useZelto();
  return useLockFn(async (patch: Partial<IZelto>) => {
    try {
      await patchZelto(patch);
      onClose();
    } catch (e) {
      showNotice.error(e);
    }
  });
}

// Saving a profile file from an editor. The back end checks the text and answers whether it is
// valid; a refused text is restored on disk and its reason comes as a back-end notice. The editor
// then stays open with the user's work (nothing reloaded, nothing marked saved), so a typo does not
// throw the edit away; closing the dialog discards it as any close does.
import * as cmds from "@/services/cmds";
import { runMutation } from "@/services/mutation";

/** True when the back end took the text; errors of the call itself propagate to the dialog. */
export async function saveProfileText(uid: string, text: string): Promise<boolean> {
  const { value } = await runMutation(() => cmds.saveProfileFile(uid, text), { id: `save-profile-file:${uid}`, errorNotice: false });
  return value === true;
}

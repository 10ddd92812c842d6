// A failure notice of the backup dialogs: the dialog's own text with the failure's text beside it.
import { errorText, showNotice } from "@/services/notice";

export const failNotice = (key: string, error: unknown, duration?: number) =>
  duration === undefined ? showNotice.error(key, { error: errorText(error) }, error) : showNotice.error(key, { error: errorText(error) }, error, duration);

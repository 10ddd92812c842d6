// The state every account form holds: its busy flag and one error and one success text, which
// editing any input clears; and the request step they share: a failed check shows its text and
// sends nothing, a missing answer shows the page's network-error text, a refused one the service's
// message.
import { useState } from "react";
import { useTranslation } from "react-i18next";

import type { ApiResponse } from "@/features/account/api/api-client";

export function useAccountForm() {
  const { t } = useTranslation();
  const [busy, setBusy] = useState(false);
  const [texts, setTexts] = useState({ error: "", success: "" });
  const show = (error: string, success = "") => setTexts({ error, success });

  /** An input's change handler that also clears both texts. */
  const edit = (set: (v: string) => void) => (e: { target: { value: string } }) => {
    set(e.target.value);
    show("");
  };

  /**
   * Runs one request after the form's check (a translation key, or null when it passed); answers
   * the accepted answer, or null after showing why there is none.
   */
  const request = async <T,>(
    failure: string | null,
    send: () => Promise<ApiResponse<T> | null>,
    { noAnswer = "未知错误", guardBusy = true } = {},
  ): Promise<ApiResponse<T> | null> => {
    show("");
    if (failure) return show(t(failure)), null;
    if (guardBusy) setBusy(true);
    try {
      const answer = await send();
      if (!answer) return show(noAnswer), null;
      if (answer.status !== 200) return show(String(answer.message ?? "")), null;
      return answer;
    } finally {
      if (guardBusy) setBusy(false);
    }
  };

  return { busy, texts, show, edit, request };
}

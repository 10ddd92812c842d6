import { useCallback, useState } from "react";
import { useTranslation } from "react-i18next";

import { changeLanguage, resolveLanguage, SUPPORTED_LANGUAGES } from "@/services/i18n";

/** The date library follows the language: relative times and dates in the interface's language. */
export { applyDateLocale } from "@/services/i18n";

export function useLanguage() {
  const { t, i18n } = useTranslation();
  const [isLoading, setLoading] = useState(false);
  const switchLanguage = useCallback(
    async (language: string) => {
      const code = resolveLanguage(language);
      if (code === resolveLanguage(i18n.language)) return;
      setLoading(true);
      try {
        await changeLanguage(code);
      } catch (e) {
        console.error("Failed to change language:", e);
      } finally {
        setLoading(false);
      }
    },
    [i18n],
  );
  return { currentLanguage: i18n.language, supportedLanguages: SUPPORTED_LANGUAGES, isLoading, switchLanguage, t };
}

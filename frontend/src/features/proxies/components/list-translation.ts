// The texts of the list's headers and tools, handed down through one context: each
// `useTranslation` keeps a subscription and a copy of the i18n instance of its own, and every
// header drew its seven tool tips through i18next again, while the list mounts and drops a dozen
// headers a frame as it scrolls. The list hands down its translation with each text looked up
// once per language; it changes with the language, so the memoised headers are drawn again then.
// Outside a list the global translation serves.
import { createContext, useContext } from "react";

import i18next from "@/services/i18n";

export type Translate = (key: string) => string;

// `t` with each key's text kept.
export function remembered(t: Translate): Translate {
  const texts = new Map<string, string>();
  return (key) => {
    let text = texts.get(key);
    if (text === undefined) texts.set(key, (text = t(key)));
    return text;
  };
}

const ListTranslation = createContext<Translate>((key) => i18next.t(key));

export const ListTranslationProvider = ListTranslation.Provider;
export const useListTranslation = () => useContext(ListTranslation);

// The matcher behind every filter field: a predicate on a text built from the typed text and the
// three toggles, shared by the pages that filter lists and by the log highlighting.
export interface SearchState {
  text: string;
  matchCase: boolean;
  matchWholeWord: boolean;
  useRegularExpression: boolean;
}

export type SearchMatcher = (content: string) => boolean;

export const EMPTY_SEARCH: SearchState = { text: "", matchCase: false, matchWholeWord: false, useRegularExpression: false };

export function escapeRegex(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\/-]/g, "\\$&");
}

// Null when the text is a regular expression that does not compile: the field shows its error.
export function buildMatcher(state: SearchState): SearchMatcher | null {
  const { text, matchCase, matchWholeWord, useRegularExpression } = state;
  if (!text) return () => true;
  const flags = matchCase ? "" : "i";
  if (useRegularExpression) {
    try {
      const re = new RegExp(text, flags);
      return (content) => re.test(content);
    } catch {
      return null;
    }
  }
  if (matchWholeWord) {
    const re = new RegExp(`\\b${escapeRegex(text)}\\b`, flags);
    return (content) => re.test(content);
  }
  if (matchCase) return (content) => content.includes(text);
  const lower = text.toLowerCase();
  return (content) => content.toLowerCase().includes(lower);
}

const NOTHING: SearchMatcher = () => false;

// The matcher a list applies: an invalid expression keeps nothing.
export function matcherOf(state: SearchState): SearchMatcher {
  return buildMatcher(state) ?? NOTHING;
}

// The pattern that highlights matches in a shown text, or null when nothing is to be highlighted.
export function highlightPattern(state: SearchState): RegExp | null {
  const { text, matchCase, matchWholeWord, useRegularExpression } = state;
  if (!text.trim()) return null;
  const flags = matchCase ? "g" : "gi";
  try {
    if (useRegularExpression) {
      try {
        return new RegExp(text, flags);
      } catch {
        return new RegExp(escapeRegex(text), flags);
      }
    }
    const escaped = escapeRegex(text);
    return new RegExp(matchWholeWord ? `\\b${escaped}\\b` : escaped, flags);
  } catch {
    return null;
  }
}

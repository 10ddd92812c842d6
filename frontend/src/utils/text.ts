// Cutting text where a reader sees a character end: a flag, an emoji with a skin tone or a joined
// family, and a letter with its combining marks are one grapheme but several code points.
const graphemes = typeof Intl !== "undefined" && "Segmenter" in Intl ? new Intl.Segmenter(undefined, { granularity: "grapheme" }) : null;

/** The first grapheme of `text`, or "" for an empty text. */
export function firstGrapheme(text: string): string {
  if (!graphemes) return Array.from(text)[0] ?? "";
  for (const { segment } of graphemes.segment(text)) return segment;
  return "";
}

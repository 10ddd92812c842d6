// Release notes shown in the update dialog: GitHub-flavoured Markdown with raw HTML, then sanitised
// (scripts, handlers, frames and forms go), with every id and name prefixed so the notes cannot
// clobber the window's own elements, GitHub's alert blocks ("> [!NOTE]" …) turned into titled
// alerts, and fragment links pointed at the prefixed ids.
import createDOMPurify from "dompurify";
import { marked } from "marked";

export const NOTES_PREFIX = "update-markdown-";
export const ALERT_KINDS = ["note", "tip", "important", "warning", "caution"] as const;
export type AlertKind = (typeof ALERT_KINDS)[number];
export const ALERT_COLORS: Record<AlertKind, string> = {
  note: "#0969da",
  tip: "#1a7f37",
  important: "#8250df",
  warning: "#9a6700",
  caution: "#cf222e",
};

const ALERT_MARKER = /^\[!(NOTE|TIP|IMPORTANT|WARNING|CAUTION)\][\t ]*\n?/i;

// An instance of its own: hooks added to the shared one elsewhere do not apply to the notes.
let purifier: ReturnType<typeof createDOMPurify> | null = null;
function purify() {
  purifier ??= createDOMPurify(window);
  return purifier;
}

/** Whether the notes announce a change that the in-app update must not install. */
export const hasBreakChange = (notes: string) => notes.toLowerCase().includes("break change");

function firstText(node: Node): Text | null {
  const walker = node.ownerDocument!.createTreeWalker(node, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) if ((n.textContent ?? "").trim() !== "") return n as Text;
  return null;
}

/** The notes as sanitised HTML; `alertTitle` gives the label of each alert kind. */
export function renderReleaseNotes(markdown: string, alertTitle: (kind: AlertKind) => string): string {
  const html = marked.parse(markdown, { gfm: true, async: false }) as string;
  const clean = purify().sanitize(html, {
    FORBID_TAGS: ["style", "form", "input", "button", "iframe", "frame", "frameset", "object", "embed", "link", "meta", "base"],
    FORBID_ATTR: ["style"],
  });
  const root = document.createElement("div");
  root.innerHTML = clean;
  for (const el of root.querySelectorAll("[id]")) el.id = NOTES_PREFIX + el.id;
  for (const el of root.querySelectorAll("[name]")) el.setAttribute("name", NOTES_PREFIX + el.getAttribute("name"));
  for (const a of root.querySelectorAll("a[href^='#']")) a.setAttribute("href", `#${NOTES_PREFIX}${a.getAttribute("href")!.slice(1)}`);
  for (const quote of root.querySelectorAll("blockquote")) {
    const text = firstText(quote);
    const match = text ? ALERT_MARKER.exec((text.textContent ?? "").trimStart()) : null;
    if (!text || !match) continue;
    const kind = match[1].toLowerCase() as AlertKind;
    text.textContent = (text.textContent ?? "").trimStart().slice(match[0].length);
    const holder = text.parentElement;
    if (holder && holder !== quote && holder.textContent?.trim() === "" && holder.children.length === 0) holder.remove();
    quote.classList.add("markdown-alert", `markdown-alert-${kind}`);
    const title = document.createElement("p");
    title.className = "markdown-alert-title";
    title.textContent = alertTitle(kind);
    quote.prepend(title);
  }
  return root.innerHTML;
}

// Markup from the service (the news titles) is rendered in the window, so it goes through DOMPurify
// first: formatting stays, while scripts, event handlers, frames, forms and links to anything but
// http(s) are removed.
import DOMPurify from "dompurify";

const SAFE_LINK = /^https?:/i;

let hooked = false;

export function sanitizeHtml(markup: string): string {
  if (!hooked) {
    hooked = true;
    DOMPurify.addHook("afterSanitizeAttributes", (node) => {
      for (const name of ["href", "src", "action", "xlink:href"]) {
        const value = node.getAttribute?.(name);
        if (value !== null && value !== undefined && !SAFE_LINK.test(value.trim())) node.removeAttribute(name);
      }
    });
  }
  return DOMPurify.sanitize(markup, {
    FORBID_TAGS: ["iframe", "frame", "frameset", "object", "embed", "form", "input", "button", "style", "link", "meta", "base"],
    FORBID_ATTR: ["style"],
  });
}

// Web dashboards: URL templates in which "%host", "%port" and "%secret" stand for the controller's
// host, port and secret. The built-in templates carry the secret only in the fragment (after
// "#"), which a browser never sends to the dashboard's server; a user's own template is kept as
// typed.
import type { ClashInfo } from "@/services/types";
import { LOOPBACK_V4 } from "@/features/settings/api/address-checks";

export const BUILTIN_WEB_UI = [
  "https://metacubex.github.io/metacubexd/#/setup?http=true&hostname=%host&port=%port&secret=%secret",
  "https://yacd.metacubex.one/#/?hostname=%host&port=%port&secret=%secret",
  "https://board.zash.run.place/#/setup?http=true&hostname=%host&port=%port&secret=%secret",
];

/** A failure of filling a template, with its catalogue key and values. */
export class WebUiError extends Error {
  constructor(
    readonly key: string,
    readonly params: Record<string, string> = {},
  ) {
    super(key);
  }
}

/** The dashboard address of a template, or null for an empty entry. Throws `WebUiError`. */
export function webUiAddress(template: string, info: ClashInfo | null | undefined): string | null {
  let url = template.trim();
  if (url === "") return null;
  url = url.replaceAll("%host", LOOPBACK_V4);
  if (url.includes("%port") || url.includes("%secret")) {
    if (!info) throw new WebUiError("settings.modals.webUI.errors.clashInfoUnavailable");
    const server = info.server ?? "";
    const colon = server.indexOf(":");
    if (colon < 0) throw new WebUiError("settings.modals.webUI.errors.invalidServer", { server });
    const port = server.slice(colon + 1).trim() || "9097";
    url = url.replaceAll("%port", port).replaceAll("%secret", encodeURIComponent(info.secret ?? ""));
  }
  return url;
}

/** The list after an edit: add appends, edit replaces in place, delete removes by position. */
export function editWebUiList(list: readonly string[], edit: { add: string } | { index: number; text?: string } | { remove: number }) {
  if ("add" in edit) return [...list, edit.add];
  if ("remove" in edit) return list.filter((_, i) => i !== edit.remove);
  return list.map((v, i) => (i === edit.index ? (edit.text ?? "") : v));
}

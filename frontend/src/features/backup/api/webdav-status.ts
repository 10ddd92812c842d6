// Whether the WebDAV account last worked, kept in local storage under "webdav_status_cache" and tied
// to the account by a fingerprint (a SHA-256 digest of URL, user name and password), so the password
// itself never reaches storage and a record of another account reads "unknown".
export const WEBDAV_STATUS_KEY = "webdav_status_cache";

export type WebdavStatus = "ready" | "failed" | "unknown";

export interface WebdavAccount {
  url?: string | null;
  username?: string | null;
  password?: string | null;
}

/** The empty text for an empty account, else the hexadecimal SHA-256 of JSON [url, user, password]. */
export async function webdavSignature(account: WebdavAccount): Promise<string> {
  const url = (account.url ?? "").trim();
  const username = (account.username ?? "").trim();
  const password = account.password ?? "";
  if (url === "" && username === "" && password === "") return "";
  const bytes = new TextEncoder().encode(JSON.stringify([url, username, password]));
  const digest = await crypto.subtle.digest("SHA-256", bytes);
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
}

export function readWebdavStatus(signature: string, storage: Pick<Storage, "getItem"> = localStorage): WebdavStatus {
  if (!signature) return "unknown";
  try {
    const text = storage.getItem(WEBDAV_STATUS_KEY);
    if (text === null) return "unknown";
    const record = JSON.parse(text) as { signature?: unknown; status?: unknown };
    if (record?.signature !== signature) return "unknown";
    return record.status === "ready" || record.status === "failed" ? record.status : "unknown";
  } catch {
    return "unknown";
  }
}

export function writeWebdavStatus(
  signature: string,
  status: WebdavStatus,
  storage: Pick<Storage, "setItem"> = localStorage,
  now = Date.now(),
): void {
  if (!signature) return;
  try {
    storage.setItem(WEBDAV_STATUS_KEY, JSON.stringify({ signature, status, updatedAt: now }));
  } catch (e) {
    console.warn("[backup] storing the WebDAV status failed:", e);
  }
}

const text = (v: unknown) => (typeof v === "string" ? v : undefined);

/** The account stored in the settings record. */
export const storedWebdavAccount = (z: Record<string, unknown> | undefined): WebdavAccount => ({
  url: text(z?.webdav_url),
  username: text(z?.webdav_username),
  password: text(z?.webdav_password),
});

/** Whether all three account values are stored (non-empty). */
export const hasWebdavAccount = (a: WebdavAccount) => !!a.url && !!a.username && !!a.password;

export type WebdavField = "url" | "username" | "password";

/** The first failing check of the form, in order, with the field to focus; null when it passes. */
export function webdavFormProblem(form: { url: string; username: string; password: string }): { field: WebdavField; key: string } | null {
  const M = "settings.modals.backup.messages.";
  const url = form.url.trim();
  if (url === "") return { field: "url", key: `${M}webdavUrlRequired` };
  let parsed: URL | null = null;
  try {
    parsed = new URL(url);
  } catch {
    parsed = null;
  }
  if (!parsed || (parsed.protocol !== "http:" && parsed.protocol !== "https:") || parsed.hostname === "")
    return { field: "url", key: `${M}invalidWebdavUrl` };
  if (form.username.trim() === "") return { field: "username", key: `${M}usernameRequired` };
  if (form.password === "") return { field: "password", key: `${M}passwordRequired` };
  return null;
}

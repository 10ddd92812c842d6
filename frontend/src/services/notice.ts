// The window's one notice list. Pages, `runMutation`, the back-end notice handler and the
// pending-failure watcher all go through `showNotice`; a failed command becomes a translated
// prefix for its code followed by the back end's detail. Codes that a dedicated prompt handles
// never show as passing notices, and a newer notice with a code replaces the older one.
import type { ReactElement } from "react";
import { isValidElement } from "react";

import i18n from "@/services/i18n";

export type NoticeType = "success" | "info" | "warning" | "error";

export interface CommandError {
  code?: string;
  detail: string;
  operation?: string;
}

export interface NoticeI18n {
  key: string;
  params?: Record<string, unknown>;
}

export interface Notice {
  id: number;
  type: NoticeType;
  duration: number;
  timer?: ReturnType<typeof setTimeout>;
  code?: string;
  operation?: string;
  message?: ReactElement | string;
  i18n?: NoticeI18n;
}

export const DEFAULT_DURATIONS: Record<NoticeType, number> = {
  success: 3000,
  info: 5000,
  warning: 6000,
  error: 8000,
};

export const ERROR_CODE_KEYS: Record<string, string> = {
  CLASH_CONFIG_UPDATE_FAILED: "settings.feedback.errors.clash.configUpdateFailed",
  CLASH_MODE_UPDATE_FAILED: "settings.feedback.errors.clash.modeUpdateFailed",
  CORE_CHANGE_FAILED: "settings.feedback.notifications.clash.changeFailed",
  CORE_RESTART_FAILED: "settings.feedback.errors.clash.restartFailed",
  CORE_START_FAILED: "settings.feedback.errors.clash.startFailed",
  CORE_STOP_FAILED: "settings.feedback.errors.clash.stopFailed",
  PROFILE_CREATE_FAILED: "profiles.page.feedback.errors.createFailed",
  PROFILE_DELETE_FAILED: "profiles.page.feedback.errors.deleteFailed",
  PROFILE_ENHANCE_FAILED: "profiles.page.feedback.errors.enhanceFailed",
  PROFILE_IMPORT_FAILED: "profiles.page.feedback.errors.importFailed",
  PROFILE_OPEN_FAILED: "profiles.page.feedback.errors.openFailed",
  PROFILE_READ_FAILED: "profiles.page.feedback.errors.readFailed",
  PROFILE_REORDER_FAILED: "profiles.page.feedback.errors.reorderFailed",
  PROFILE_SWITCH_FAILED: "profiles.page.feedback.errors.switchFailed",
  PROFILE_UPDATE_FAILED: "profiles.page.feedback.errors.updateFailed",
  SERVICE_INSTALL_FAILED: "settings.feedback.errors.clashService.installFailed",
  SERVICE_REINSTALL_FAILED: "settings.feedback.errors.clashService.reinstallFailed",
  SERVICE_REPAIR_FAILED: "settings.feedback.errors.clashService.repairFailed",
  SERVICE_SIDECAR_FAILED: "settings.feedback.errors.clashService.sidecarFailed",
  SERVICE_UNINSTALL_FAILED: "settings.feedback.errors.clashService.uninstallFailed",
  SYSPROXY_CORE_NOT_READY: "settings.feedback.errors.sysproxy.coreNotReady",
  SYSPROXY_DIRECT_FALLBACK: "settings.feedback.errors.sysproxy.directFallback",
  SYSPROXY_GUARD_STOPPED: "settings.feedback.errors.sysproxy.guardStopped",
  SYSPROXY_SIDECAR_WHILE_SERVICE_READY: "settings.feedback.errors.sysproxy.sidecarWhileServiceReady",
  SYSPROXY_PRIVILEGE_REQUIRED: "settings.feedback.errors.sysproxy.privilegeRequired",
  SYSPROXY_SYSTEM_CALL_FAILED: "settings.feedback.errors.sysproxy.systemCallFailed",
};

export const OPERATION_FAILED_KEY = "shared.feedback.errors.operationFailed";
export const RAW_KEY = "shared.feedback.notices.raw";
export const PREFIXED_RAW_KEY = "shared.feedback.notices.prefixedRaw";
export const SIDECAR_FAILED = "SERVICE_SIDECAR_FAILED";
/** Handled by the privilege prompt; never shown as a passing notice. */
export const PROMPT_CODES = new Set(["SYSPROXY_PRIVILEGE_REQUIRED", "SYSPROXY_SIDECAR_WHILE_SERVICE_READY"]);

export function codeKey(code: string | undefined): string {
  return (code && ERROR_CODE_KEYS[code]) || OPERATION_FAILED_KEY;
}

export function isCommandError(value: unknown): value is CommandError {
  if (!value || typeof value !== "object" || Array.isArray(value)) return false;
  const v = value as Record<string, unknown>;
  return typeof v.detail === "string" && (v.code === undefined || v.code === null || typeof v.code === "string");
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  if (!value || typeof value !== "object" || Array.isArray(value) || value instanceof Error) return false;
  if (isValidElement(value)) return false;
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

export function errorText(value: unknown): string {
  if (value === null || value === undefined) return "";
  if (typeof value === "string") return value;
  if (typeof value === "number" || typeof value === "boolean" || typeof value === "bigint") return String(value);
  if (value instanceof Error) return value.message || value.name;
  if (isCommandError(value)) return value.detail;
  if (typeof value === "object") {
    const m = (value as { message?: unknown }).message;
    if (typeof m === "string") return m;
    try {
      const json = JSON.stringify(value);
      if (json !== undefined) return json;
    } catch {
      /* cyclic: fall through */
    }
  }
  try {
    return String(value);
  } catch {
    return "";
  }
}

export const NOTICE_TEXT_LIMIT = 500;

/** At most 500 code points; longer texts are cut, trailing blanks removed and "…" appended. */
export function truncateNoticeText(text: string): string {
  const points = Array.from(text);
  if (points.length <= NOTICE_TEXT_LIMIT) return text;
  return points.slice(0, NOTICE_TEXT_LIMIT).join("").trimEnd() + "…";
}

const KEY_PATTERN = /^[A-Za-z0-9_-]+(?:\.[A-Za-z0-9_-]+)+$/;

export function looksLikeKey(text: string, hasParams: boolean): boolean {
  if (hasParams) return true;
  if (text.length <= 200 && KEY_PATTERN.test(text)) return true;
  try {
    return i18n.exists(text);
  } catch {
    return false;
  }
}

// --- the list --------------------------------------------------------------------------------

let notices: Notice[] = [];
let nextId = 0;
const listeners = new Set<() => void>();
let lastSidecarRevision = -1;

function publish(next: Notice[]) {
  notices = next;
  listeners.forEach((l) => l());
}

export function subscribeNotices(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function getNotices(): Notice[] {
  return notices;
}

export function dismissNotice(id: number): void {
  const n = notices.find((x) => x.id === id);
  if (!n) return;
  if (n.timer) clearTimeout(n.timer);
  publish(notices.filter((x) => x.id !== id));
}

/** Forgets every notice and the sticky revision; for tests. */
export function resetNotices(): void {
  notices.forEach((n) => n.timer && clearTimeout(n.timer));
  notices = [];
  lastSidecarRevision = -1;
  listeners.forEach((l) => l());
}

interface SortedExtras {
  duration?: number;
  raw?: unknown;
  params?: Record<string, unknown>;
  fallbackCode?: string;
}

function sortExtras(extras: unknown[]): SortedExtras {
  const out: SortedExtras = {};
  let hasRaw = false;
  for (const value of extras) {
    if (typeof value === "number" && out.duration === undefined) {
      out.duration = value;
    } else if (isCommandError(value) && !hasRaw) {
      out.raw = value;
      hasRaw = true;
    } else if (isPlainObject(value) && !out.params) {
      out.params = value;
    } else if (!hasRaw) {
      out.raw = value;
      hasRaw = true;
    }
  }
  if (out.params) {
    const params: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(out.params)) {
      if (isCommandError(v)) {
        params[k] = v.detail;
        if (!out.fallbackCode && v.code) out.fallbackCode = v.code;
      } else params[k] = v;
    }
    out.params = params;
  }
  return out;
}

function replaceErrorParams(params: Record<string, unknown> | undefined): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(params ?? {})) out[k] = isCommandError(v) ? v.detail : v;
  return out;
}

function isDescriptor(value: unknown): value is NoticeI18n {
  return isPlainObject(value) && typeof value.key === "string" && !isCommandError(value);
}

type Content = Pick<Notice, "message" | "i18n">;

function buildContent(message: unknown, x: SortedExtras): Content {
  const raw = x.raw;
  let detail: string | undefined;
  if (isCommandError(raw) && raw.code && raw.detail.trim()) detail = raw.detail.trim();
  else if (raw !== undefined) {
    const t = errorText(raw);
    if (t) detail = t;
  }
  const extra = x.params ?? {};

  if (isValidElement(message)) return { message };

  if (isDescriptor(message)) {
    const own = replaceErrorParams(message.params);
    const params = { ...own, ...extra };
    if (detail === undefined) return { i18n: { key: message.key, params } };
    return {
      i18n: { key: PREFIXED_RAW_KEY, params: { ...params, prefixKey: message.key, prefixParams: own, message: detail } },
    };
  }

  if (isCommandError(message) && message.code) {
    const d = message.detail.trim();
    if (d) return { i18n: { key: PREFIXED_RAW_KEY, params: { prefixKey: codeKey(message.code), message: d } } };
    return { i18n: { key: codeKey(message.code), params: {} } };
  }

  if (typeof message === "string") {
    const isKey = looksLikeKey(message, x.params !== undefined);
    if (detail !== undefined) {
      if (isKey) {
        const rawCode = isCommandError(raw) ? raw.code : undefined;
        const prefixKey = rawCode && ERROR_CODE_KEYS[rawCode] ? ERROR_CODE_KEYS[rawCode] : message;
        return { i18n: { key: PREFIXED_RAW_KEY, params: { ...extra, prefixKey, message: detail } } };
      }
      return { i18n: { key: PREFIXED_RAW_KEY, params: { ...extra, prefix: message, message: detail } } };
    }
    if (isKey) return { i18n: { key: message, params: extra } };
    return { i18n: { key: RAW_KEY, params: { message } } };
  }

  return { i18n: { key: RAW_KEY, params: { message: detail ?? errorText(message) } } };
}

function codeOf(value: unknown): string | undefined {
  return isCommandError(value) && value.code ? value.code : undefined;
}

function operationOf(value: unknown): string | undefined {
  return isCommandError(value) && typeof value.operation === "string" ? value.operation : undefined;
}

function append(notice: Notice) {
  let list = notices;
  if (notice.code) {
    list = list.filter((n) => {
      if (n.code !== notice.code) return true;
      if (n.timer) clearTimeout(n.timer);
      return false;
    });
  }
  publish([...list, notice]);
}

function show(type: NoticeType, message: unknown, ...extras: unknown[]): number {
  const id = nextId++;
  const x = sortExtras(extras);
  const code = codeOf(x.raw) ?? codeOf(message) ?? x.fallbackCode;
  const operation = operationOf(x.raw) ?? operationOf(message);
  if (code && PROMPT_CODES.has(code)) return id;
  const duration = x.duration ?? DEFAULT_DURATIONS[type];
  const notice: Notice = { id, type, duration, code, operation, ...buildContent(message, x) };
  if (duration > 0) notice.timer = setTimeout(() => dismissNotice(id), duration);
  append(notice);
  return id;
}

type ShowNotice = typeof show & {
  success: (message: unknown, ...extras: unknown[]) => number;
  info: (message: unknown, ...extras: unknown[]) => number;
  warning: (message: unknown, ...extras: unknown[]) => number;
  error: (message: unknown, ...extras: unknown[]) => number;
};

export const showNotice: ShowNotice = Object.assign(show, {
  success: (m: unknown, ...e: unknown[]) => show("success", m, ...e),
  info: (m: unknown, ...e: unknown[]) => show("info", m, ...e),
  warning: (m: unknown, ...e: unknown[]) => show("warning", m, ...e),
  error: (m: unknown, ...e: unknown[]) => show("error", m, ...e),
});

export interface SidecarFailure {
  revision: number;
  detail: string | null;
}

/** The sticky Sidecar failure: only a newer revision counts; a null detail ends it. */
export function applySidecarFailure(snapshot: SidecarFailure | null | undefined): void {
  if (!snapshot || typeof snapshot.revision !== "number" || snapshot.revision <= lastSidecarRevision) return;
  lastSidecarRevision = snapshot.revision;
  const kept = notices.filter((n) => {
    if (n.code !== SIDECAR_FAILED) return true;
    if (n.timer) clearTimeout(n.timer);
    return false;
  });
  if (snapshot.detail === null) {
    publish(kept);
    return;
  }
  const failure: CommandError = { code: SIDECAR_FAILED, detail: snapshot.detail };
  const notice: Notice = {
    id: nextId++,
    type: "error",
    duration: 0,
    code: SIDECAR_FAILED,
    ...buildContent(failure, {}),
  };
  publish([...kept, notice]);
}

// --- rendering to text -----------------------------------------------------------------------

type Translate = (key: string, options?: Record<string, unknown>) => string;

function cutParams(params: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(params)) out[k] = typeof v === "string" ? truncateNoticeText(v) : v;
  return out;
}

/** The full text of a notice, uncut: what copying it puts on the clipboard. */
export function noticeFullText(notice: Notice, t: Translate = i18n.t.bind(i18n) as Translate): string {
  if (!notice.i18n) return typeof notice.message === "string" ? notice.message : "";
  return renderI18n(notice.i18n, t, (p) => p);
}

/** The shown text of a notice, every part cut to the notice limit. */
export function noticeText(notice: Notice, t: Translate = i18n.t.bind(i18n) as Translate): string {
  if (!notice.i18n) return typeof notice.message === "string" ? truncateNoticeText(notice.message) : "";
  return truncateNoticeText(renderI18n(notice.i18n, t, cutParams));
}

function renderI18n(
  descriptor: NoticeI18n,
  t: Translate,
  prepare: (p: Record<string, unknown>) => Record<string, unknown>,
): string {
  const { prefixKey, prefixParams, ...rest } = (descriptor.params ?? {}) as Record<string, unknown>;
  const params = prepare(rest);
  let prefix = typeof params.prefix === "string" ? params.prefix : undefined;
  if (typeof prefixKey === "string") {
    prefix = t(prefixKey, { ...params, ...((prefixParams as Record<string, unknown>) ?? {}), defaultValue: prefixKey });
  }
  const message = params.message === undefined ? undefined : String(params.message);
  const fallback = prefix !== undefined && message !== undefined ? `${prefix} ${message}` : (message ?? prefix ?? descriptor.key);
  return t(descriptor.key, { ...params, prefix, message, defaultValue: fallback });
}

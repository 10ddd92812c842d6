// The back end's events as the window follows them: which cached data each refreshes, the two
// 800 ms windows that drop repeats, and the notice handler. The layout subscribes once; when every
// listener is in place it catches up on what the back end recorded before the window listened
// (the run state, the settings, the pending failures and the seven pending notices), and from then
// on asks for the core start-up error each time the window gains the focus.
import { useEffect, useRef } from "react";
import { useNavigate } from "react-router-dom";

import { useAppStoreActions, useAppStoreDispatch, type AppStoreAction } from "@/services/app-store";
import { revalidateKeys, type CacheKey } from "@/services/cache";
import { listen, type UnlistenFn } from "@/services/ipc";
import { currentWindow } from "@/services/window";
import type { RuntimeState } from "@/services/types";
import { CATCH_UP_KEYS, createNoticeHandler, type NoticeHandler, type NoticeMessage } from "@/layout/notice-handler";

export const REPEAT_WINDOW_MS = 800;

const keys = (...names: string[]): CacheKey[] => names.map((n) => [n] as const);

const CLASH_CONFIG_KEYS = keys("getProxyView", "getVersion", "getClashConfig", "getClashInfo", "getClashMode", "getRuntimeConfig", "getRules", "getRuleProviders");
const ZELTO_CONFIG_KEYS = keys("getZeltoConfig", "getSystemProxy", "getAutotemProxy");
const PROFILE_KEYS = keys("getProfiles");
const PROXY_KEYS = keys("getProxyView");

export interface EventDeps {
  revalidate: (keys: readonly CacheKey[]) => Promise<unknown> | void;
  dispatch: (action: AppStoreAction) => void;
  readPendingFailures: () => Promise<unknown> | void;
  notices: Pick<NoticeHandler, "handleNotice" | "runStateChanged">;
  now?: () => number;
}

const uidOf = (payload: unknown): string | null => {
  if (typeof payload === "string") return payload;
  const uid = (payload as { uid?: unknown } | null)?.uid;
  return typeof uid === "string" ? uid : null;
};

/** The event table: one handler per event name, in subscription order. */
export function createEventHandlers(deps: EventDeps): [string, (payload: unknown) => void][] {
  // Read at each event, so a clock installed later (fake timers, the page clock) is the one used.
  const now = deps.now ?? (() => Date.now());
  let lastProxyRefresh = -Infinity;
  let lastProfile: { uid: string; at: number } | null = null;
  const refresh = (k: readonly CacheKey[]) => void Promise.resolve(deps.revalidate(k)).catch((e) => console.warn("[events] refresh failed:", e));
  const notice = (payload: unknown) => {
    const [key, message] = Array.isArray(payload) ? payload : [];
    if (typeof key !== "string") return;
    deps.notices.handleNotice([key, typeof message === "string" ? message : ""] as NoticeMessage).catch((e) => console.error("[通知处理] 失败:", e));
  };
  return [
    ["zelto://refresh-clash-config", () => refresh(CLASH_CONFIG_KEYS)],
    ["zelto://refresh-zelto-config", () => refresh(ZELTO_CONFIG_KEYS)],
    ["zelto://refresh-profiles", () => refresh(PROFILE_KEYS)],
    [
      "zelto://refresh-proxy-config",
      () => {
        const t = now();
        if (t - lastProxyRefresh <= REPEAT_WINDOW_MS) return;
        lastProxyRefresh = t;
        refresh(PROXY_KEYS);
      },
    ],
    [
      "zelto://notice-message",
      (payload) => {
        try {
          notice(payload);
        } catch (e) {
          console.error("[通知处理] 失败:", e);
        }
      },
    ],
    [
      "profile-changed",
      (payload) => {
        const uid = uidOf(payload) ?? "";
        const t = now();
        if (lastProfile && lastProfile.uid === uid && t - lastProfile.at < REPEAT_WINDOW_MS) return;
        lastProfile = { uid, at: t };
        refresh(PROFILE_KEYS);
      },
    ],
    [
      "zelto://timer-updated",
      (payload) => {
        const uid = uidOf(payload);
        if (uid !== null) deps.dispatch({ type: "profileUpdate/timerTick", uid });
      },
    ],
    [
      "profile-update-started",
      (payload) => {
        const uid = uidOf(payload);
        if (uid !== null) deps.dispatch({ type: "profileUpdate/started", uid });
      },
    ],
    [
      "profile-update-completed",
      (payload) => {
        const uid = uidOf(payload);
        if (uid !== null) deps.dispatch({ type: "profileUpdate/completed", uid });
        refresh(PROFILE_KEYS);
      },
    ],
    [
      "zelto://run-state-changed",
      (payload) => {
        if (!payload || typeof payload !== "object") return;
        const state = payload as RuntimeState;
        deps.dispatch({ type: "runState/loaded", runState: state });
        deps.notices.runStateChanged(state.mode);
      },
    ],
    ["zelto://pending-failures-changed", () => void Promise.resolve(deps.readPendingFailures()).catch(() => undefined)],
  ];
}

export const EVENT_NAMES = createEventHandlers({
  revalidate: () => undefined,
  dispatch: () => undefined,
  readPendingFailures: () => undefined,
  notices: { handleNotice: async () => undefined, runStateChanged: () => undefined },
}).map(([name]) => name);

// The handler lives as long as the page, as do its start-up error counters.
let pageNotices: NoticeHandler | null = null;
export function pageNoticeHandler(navigate: (path: string) => void): NoticeHandler {
  if (!pageNotices) pageNotices = createNoticeHandler({ navigate });
  else pageNotices.setNavigate(navigate);
  return pageNotices;
}

/** Subscribes the layout to the back end's events; see the file header. */
export function useBackendEvents(): void {
  const navigate = useNavigate();
  const dispatch = useAppStoreDispatch();
  const actions = useAppStoreActions();
  // A new route must not subscribe again (that would catch up again): navigation goes through a ref.
  const navigateRef = useRef(navigate);
  navigateRef.current = navigate;

  useEffect(() => {
    const notices = pageNoticeHandler((path) => navigateRef.current(path));
    const handle = (n: NoticeMessage) => void notices.handleNotice(n).catch((e) => console.error("[通知处理] 失败:", e));
    const handlers = createEventHandlers({
      revalidate: revalidateKeys,
      dispatch,
      readPendingFailures: actions.readPendingFailures,
      notices,
    });
    let gone = false;
    const unlisten: UnlistenFn[] = [];
    const keep = (u: UnlistenFn) => (gone ? u() : unlisten.push(u));

    void Promise.allSettled(
      handlers.map(([name, handler]) =>
        listen(name, handler).then(keep, (e) => {
          console.error(`[events] could not listen to ${name}:`, e);
        }),
      ),
    ).then(() => {
      if (gone) return;
      actions.readRunState().catch((e) => console.warn("[events] run state could not be read:", e));
      void revalidateKeys(keys("getZeltoConfig")).catch(() => undefined);
      void Promise.resolve(actions.readPendingFailures()).catch(() => undefined);
      for (const key of CATCH_UP_KEYS) handle([key, ""]);
      void notices.webdavAccountNotice().catch((e) => console.error("[通知处理] 失败:", e));
    });

    const onFocus = () => handle(["core_start::error", ""]);
    window.addEventListener("focus", onFocus);
    currentWindow
      .onFocusChanged((focused) => focused && onFocus())
      .then(keep, (e) => console.warn("[events] window focus changes unavailable:", e));

    return () => {
      gone = true;
      window.removeEventListener("focus", onFocus);
      unlisten.splice(0).forEach((u) => {
        try {
          u();
        } catch (e) {
          console.warn("[events] unlisten failed:", e);
        }
      });
    };
  }, [dispatch, actions]);
}

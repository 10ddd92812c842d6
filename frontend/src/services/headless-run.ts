// What a page of the headless shell does when its command socket ends. The shell closes it with
// 1012 when the program restarts in place: the new run serves the same address with the same
// token, so this page's cookie still admits it, and the page waits for it and loads itself again
// (its storage, the sign-in with it, belongs to the address and stays). It closes with 1001 when the
// program has ended: the page says so and stops looking alive. A socket that ended otherwise is
// asked about: a program that still answers is simply reconnected to on the next call.
import i18next from "i18next";

import type { RunOutcome } from "@/services/ipc";

export const CLOSE_RESTART = 1012;
export const CLOSE_ENDED = 1001;

/** Where the shell answers whether its window is up (204), coming (503) or not this page's (403). */
const ALIVE_PATH = "/ipc/alive";
const POLL_MS = 500;
/** How long a program that does not answer at all may take to come back before it counts as ended. */
const COME_BACK_MS = 60_000;

export type RunView = "restarting" | "ended";

export interface RunEnv {
  ask: () => Promise<number | null>;
  reload: () => void;
  show: (view: RunView) => void;
  wait: (ms: number) => Promise<void>;
  now: () => number;
}

const defaultEnv: RunEnv = {
  ask: async () => {
    try {
      return (await fetch(ALIVE_PATH, { cache: "no-store", credentials: "same-origin" })).status;
    } catch {
      return null;
    }
  },
  reload: () => location.reload(),
  show: showRunView,
  wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  now: () => Date.now(),
};

/**
 * Follows the ends of one page's command sockets, one at a time, and answers what became of the
 * program; a socket that ends while an earlier end is followed gets that one's answer. Once it
 * has said the program ended, that stands: the page's own calls still open sockets that fail after
 * it, and following those would cover the page with "restarting" for a minute after the user quit.
 */
export function createRunFollower(env: RunEnv = defaultEnv): (code: number) => Promise<RunOutcome> {
  let following: Promise<RunOutcome> | null = null;
  let ended = false;
  const own: RunEnv = {
    ...env,
    show: (view) => {
      if (view === "ended") ended = true;
      env.show(view);
    },
  };
  return (code) => {
    if (ended) return Promise.resolve("ended");
    if (following) return following;
    const now = follow(code, own).finally(() => (following = null));
    following = now;
    return now;
  };
}

async function follow(code: number, env: RunEnv): Promise<RunOutcome> {
  const end = (): RunOutcome => (env.show("ended"), "ended");
  if (code === CLOSE_ENDED) return end();
  if (code !== CLOSE_RESTART) {
    const status = await env.ask();
    if (status === 204 || status === 503) return "alive";
    if (status !== null) return end();
  }
  env.show("restarting");
  let silentSince = env.now();
  for (;;) {
    await env.wait(POLL_MS);
    const status = await env.ask();
    if (status === 204) {
      env.reload();
      return "back";
    }
    if (status === 503) silentSince = env.now();
    else if (status !== null || env.now() - silentSince >= COME_BACK_MS) return end();
  }
}

const VIEW_ID = "tolvane-run-state";

/** A cover over the whole page, outside React so that it shows whatever state the page is in. */
export function showRunView(view: RunView): void {
  let cover = document.getElementById(VIEW_ID);
  if (!cover) {
    cover = document.createElement("div");
    cover.id = VIEW_ID;
    cover.setAttribute("role", "alertdialog");
    cover.setAttribute("aria-modal", "true");
    Object.assign(cover.style, {
      position: "fixed", inset: "0", zIndex: "2147483647", display: "flex", alignItems: "center", justifyContent: "center",
      background: "rgba(30, 32, 40, 0.9)", color: "#fff", font: "16px/1.5 system-ui, sans-serif", textAlign: "center", padding: "24px",
    });
    document.body.appendChild(cover);
  }
  cover.dataset.view = view;
  const t = (key: string) => i18next.t(`layout.components.programRun.${key}`);
  const box = document.createElement("div");
  Object.assign(box.style, { background: "#2E303D", borderRadius: "8px", padding: "24px 32px", maxWidth: "520px", boxShadow: "0 4px 24px rgba(0, 0, 0, 0.4)" });
  const head = document.createElement("div");
  head.style.fontSize = "20px";
  head.style.fontWeight = "600";
  head.textContent = view === "ended" ? t("ended") : t("restarting");
  box.appendChild(head);
  if (view === "ended") {
    const hint = document.createElement("div");
    hint.style.marginTop = "8px";
    hint.textContent = t("endedHint");
    box.appendChild(hint);
  }
  cover.replaceChildren(box);
  if (view === "ended") document.title = t("ended");
}

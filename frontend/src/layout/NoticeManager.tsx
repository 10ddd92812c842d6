import { useLayoutEffect, useRef, useState, useSyncExternalStore, type RefObject } from "react";
import { Alert, IconButton, Link } from "@mui/material";
import CloseRoundedIcon from "@mui/icons-material/CloseRounded";
import { useTranslation } from "react-i18next";

import { openWebUrl, writeClipboardText } from "@/services/cmds";
import {
  dismissNotice, getNotices, noticeFullText, noticeText, PREFIXED_RAW_KEY, RAW_KEY, showNotice, subscribeNotices, type Notice,
} from "@/services/notice";
import { EDGE, placeColumn } from "@/layout/notice-placement";

const CORNERS = {
  "top-left": { side: "left", fromBottom: false },
  "top-right": { side: "right", fromBottom: false },
  "bottom-left": { side: "left", fromBottom: true },
  "bottom-right": { side: "right", fromBottom: true },
} as const;

/**
 * The column's offset from its corner's edge, kept clear of the controls under it while notices
 * show: placed again when the list changes, when the page's elements change (a page that loads
 * after a notice came) and when the window's size does.
 */
function useColumnOffset(column: RefObject<HTMLDivElement>, fromBottom: boolean, notices: readonly Notice[]): number {
  const [offset, setOffset] = useState(EDGE);
  useLayoutEffect(() => {
    const el = column.current;
    if (!el || notices.length === 0) {
      setOffset(EDGE);
      return;
    }
    let frame = 0;
    const place = () => {
      frame = 0;
      setOffset(placeColumn(el, fromBottom));
    };
    const later = () => {
      if (!frame) frame = requestAnimationFrame(place);
    };
    place();
    const watch = new MutationObserver(later);
    watch.observe(document.body, { childList: true, subtree: true });
    window.addEventListener("resize", later);
    return () => {
      watch.disconnect();
      window.removeEventListener("resize", later);
      if (frame) cancelAnimationFrame(frame);
    };
  }, [column, fromBottom, notices]);
  return offset;
}

/** The plain text that a right click copies. */
export function copyTextOf(n: Notice, t: (k: string, o?: any) => string): string {
  const p = (n.i18n?.params ?? {}) as Record<string, unknown>;
  if (n.i18n?.key === "settings.feedback.notifications.clashService.permissionFallback" && typeof p.reason === "string") return p.reason;
  if (n.i18n?.key === "settings.feedback.notifications.clashService.appDataNotOwned" && typeof p.command === "string") return p.command;
  if ((n.i18n?.key === RAW_KEY || n.i18n?.key === PREFIXED_RAW_KEY) && p.message !== undefined) return String(p.message);
  return noticeFullText(n, t) || (typeof n.message === "string" ? n.message : "");
}

const CORE_RUNNING =
  /process zelto-mihomo(?:-alpha|-al)?(?:\.exe)? (?:\(PID (\d+)\) is still running|remains after IPC failure); refusing a second core\s*$/;
// Where the service-permission repair steps are explained.
export const SERVICE_PERMISSIONS_HELP_URL = "https://127.0.0.1/help/service-permissions";

function HelpLink({ t }: { t: (k: string) => string }) {
  return (
    <Link component="button" color="inherit" underline="always" onClick={() => void openWebUrl(SERVICE_PERMISSIONS_HELP_URL).catch(() => undefined)}>
      {t("settings.feedback.notifications.clashService.permissionRepairGuide")}
    </Link>
  );
}

const preBlock = { margin: 0, whiteSpace: "pre-wrap", userSelect: "text", maxHeight: 160, overflow: "auto" } as const;

/** The notice forms that carry more than one line of text. */
function SpecialContent({ n, t }: { n: Notice; t: (k: string, o?: any) => string }) {
  const p = (n.i18n?.params ?? {}) as Record<string, unknown>;
  const message = typeof p.message === "string" ? p.message : undefined;
  const running = message ? CORE_RUNNING.exec(message) : null;
  if (message && running) {
    return (
      <div>
        {message.startsWith("Service core rejected:") && (
          <div>
            {t("settings.feedback.notifications.clashService.permissionRejectedReason")} <HelpLink t={t} />
          </div>
        )}
        <div>{t("settings.feedback.errors.clashService.coreAlreadyRunning")}</div>
        {running[1] && <div>{`PID ${running[1]}`}</div>}
        <details>
          <summary>{t("shared.feedback.errors.details")}</summary>
          <pre style={preBlock}>{message}</pre>
        </details>
      </div>
    );
  }
  if (n.i18n?.key === "settings.feedback.notifications.clashService.permissionFallback") {
    return (
      <div>
        {t(n.i18n.key, { ...p, reason: t("settings.feedback.notifications.clashService.permissionRejectedReason") })} <HelpLink t={t} />
      </div>
    );
  }
  if (n.i18n?.key === "settings.feedback.notifications.clashService.appDataNotOwned") {
    return (
      <div>
        {t(n.i18n.key, p)}
        <pre style={preBlock}>{String(p.command ?? "")}</pre>
      </div>
    );
  }
  return null;
}

export function NoticeManager({ position }: { position?: string }) {
  const notices = useSyncExternalStore(subscribeNotices, getNotices);
  const { t } = useTranslation();
  const corner = CORNERS[(position as keyof typeof CORNERS) ?? "top-right"] ?? CORNERS["top-right"];
  const column = useRef<HTMLDivElement>(null);
  const offset = useColumnOffset(column, corner.fromBottom, notices);
  return (
    <div
      ref={column}
      className="notice-manager"
      style={{
        position: "fixed", zIndex: 1500, display: "flex", flexDirection: "column", gap: 10, maxWidth: 360,
        [corner.side]: EDGE, [corner.fromBottom ? "bottom" : "top"]: offset,
      }}
    >
      {notices.map((n) => (
        <Alert
          key={n.id}
          variant="filled"
          severity={n.type}
          data-notice-id={n.id}
          onContextMenu={(e) => {
            e.preventDefault();
            writeClipboardText(copyTextOf(n, t as any)).then(
              () => showNotice.success("shared.feedback.notifications.common.copySuccess", 1000),
              (err) => console.warn("[NoticeManager] copy to clipboard failed:", err),
            );
          }}
          action={
            <IconButton size="small" color="inherit" aria-label={t("shared.actions.close")} onClick={() => dismissNotice(n.id)}>
              <CloseRoundedIcon fontSize="small" />
            </IconButton>
          }
          sx={{ wordBreak: "break-word" }}
        >
          {(n.i18n && SpecialContent({ n, t: t as any })) || (n.i18n ? noticeText(n, t as any) : n.message)}
        </Alert>
      ))}
    </div>
  );
}

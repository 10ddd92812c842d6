import { useSyncExternalStore } from "react";
import { Alert, IconButton } from "@mui/material";
import CloseRoundedIcon from "@mui/icons-material/CloseRounded";
import { useTranslation } from "react-i18next";

import { writeClipboardText } from "@/services/cmds";
import {
  dismissNotice, getNotices, noticeFullText, noticeText, PREFIXED_RAW_KEY, RAW_KEY, showNotice, subscribeNotices, type Notice,
} from "@/services/notice";

const CORNERS = {
  "top-left": { top: 20, left: 20 },
  "top-right": { top: 20, right: 20 },
  "bottom-left": { bottom: 20, left: 20 },
  "bottom-right": { bottom: 20, right: 20 },
} as const;

/** The plain text that a right click copies. */
export function copyTextOf(n: Notice, t: (k: string, o?: any) => string): string {
  const p = (n.i18n?.params ?? {}) as Record<string, unknown>;
  if (n.i18n?.key === "settings.feedback.notifications.clashService.permissionFallback" && typeof p.reason === "string") return p.reason;
  if (n.i18n?.key === "settings.feedback.notifications.clashService.appDataNotOwned" && typeof p.command === "string") return p.command;
  if ((n.i18n?.key === RAW_KEY || n.i18n?.key === PREFIXED_RAW_KEY) && p.message !== undefined) return String(p.message);
  return noticeFullText(n, t) || (typeof n.message === "string" ? n.message : "");
}

export function NoticeManager({ position }: { position?: string }) {
  const notices = useSyncExternalStore(subscribeNotices, getNotices);
  const { t } = useTranslation();
  const corner = CORNERS[(position as keyof typeof CORNERS) ?? "top-right"] ?? CORNERS["top-right"];
  return (
    <div
      className="notice-manager"
      style={{ position: "fixed", zIndex: 1500, display: "flex", flexDirection: "column", gap: 10, maxWidth: 360, ...corner }}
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
          {n.i18n ? noticeText(n, t as any) : n.message}
        </Alert>
      ))}
    </div>
  );
}

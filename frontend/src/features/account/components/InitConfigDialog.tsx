// The first-start probe as a dialog: one line per check, numbered over the host list; it closes by
// itself 3 seconds after a host passed, and `onClose` is called once however it closes.
import { useEffect, useRef, useState } from "react";
import { Box, Button, Dialog, DialogActions, DialogContent, DialogTitle } from "@mui/material";
import { useTranslation } from "react-i18next";

import { probeApiHosts, type ProbeMessage } from "@/features/account/api/host-probe";

export const AUTO_CLOSE_MS = 3000;

const TONE = { info: "text.primary", success: "success.main", error: "error.main" } as const;

export function InitConfigDialog({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation();
  const [messages, setMessages] = useState<ProbeMessage[]>([{ text: "正在初始化", tone: "info" }]);
  const [done, setDone] = useState(false);
  const [open, setOpen] = useState(true);
  const closed = useRef(false);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  const close = () => {
    if (closed.current) return;
    closed.current = true;
    setOpen(false);
    onCloseRef.current();
  };
  const closeRef = useRef(close);
  closeRef.current = close;

  useEffect(() => {
    let cancelled = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const say = (m: ProbeMessage) => setMessages((list) => [...list, m]);
    void probeApiHosts(say, () => cancelled).then((host) => {
      if (cancelled) return;
      if (host) {
        say({ text: "初始化成功。", tone: "success" });
        say({ text: "窗口即将自动关闭。", tone: "info" });
        timer = setTimeout(() => closeRef.current(), AUTO_CLOSE_MS);
      } else {
        say({ text: "初始化失败。", tone: "error" });
        say({ text: "请联系在线客服获取帮助。", tone: "info" });
      }
      setDone(true);
    });
    return () => {
      cancelled = true;
      if (timer !== undefined) clearTimeout(timer);
    };
  }, []);

  return (
    <Dialog open={open} maxWidth="xs" fullWidth data-testid="init-config-dialog" disableEscapeKeyDown>
      <DialogTitle>{t("home.components.initConfig.title")}</DialogTitle>
      <DialogContent>
        <Box component="ul" sx={{ m: 0, pl: 2.5, fontFamily: "monospace", fontSize: 13, maxHeight: 240, overflowY: "auto" }}>
          {messages.map((m, i) => (
            <Box component="li" key={i} sx={{ color: TONE[m.tone] }}>
              {m.text}
            </Box>
          ))}
        </Box>
      </DialogContent>
      {done && (
        <DialogActions>
          <Button variant="contained" onClick={close}>
            {t("home.components.initConfig.close")}
          </Button>
        </DialogActions>
      )}
    </Dialog>
  );
}

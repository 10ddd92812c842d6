// The subscription import as a dialog: hidden unless signed in and without a "TOLVANEVPN" profile;
// then it runs the import once per mount and closes on success. A failure shows its text and only
// then may the dialog be closed.
import { useEffect, useRef, useState } from "react";
import { Box, Button, CircularProgress, Dialog, DialogActions, DialogContent, DialogTitle } from "@mui/material";
import { useTranslation } from "react-i18next";

import { loginState } from "@/features/account/api/login-state";
import { subscriptionImporter } from "@/features/account/api/subscription-importer";

export const IMPORT_FAILED_TEXT = "配置初始化失败，请点击右下角的「修复故障」";

export function InitProfileDialog() {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const started = useRef(false);
  const mounted = useRef(false);

  useEffect(() => {
    mounted.current = true;
    const cleanup = () => void (mounted.current = false);
    if (started.current) return cleanup;
    started.current = true;
    const gone = () => !mounted.current;
    void (async () => {
      if (!loginState.isLogin()) return;
      try {
        if (await subscriptionImporter.isInit()) return;
      } catch (e) {
        console.error("reading the profile list failed:", e);
        return;
      }
      if (gone()) return;
      setOpen(true);
      setBusy(true);
      try {
        const ok = await subscriptionImporter.initProfile();
        if (gone()) return;
        if (ok === true) setOpen(false);
        else setFailure(IMPORT_FAILED_TEXT);
      } catch (e) {
        console.error("初始化失败:", e);
        if (!gone()) setFailure(`配置初始化失败：${(e as Error)?.message || "未知错误"}`);
      } finally {
        if (!gone()) setBusy(false);
      }
    })();
    return cleanup;
  }, []);

  const closable = failure !== null;
  return (
    <Dialog
      open={open}
      maxWidth="xs"
      fullWidth
      data-testid="init-profile-dialog"
      disableEscapeKeyDown={!closable}
      onClose={closable ? () => setOpen(false) : undefined}
    >
      {closable && <DialogTitle>{t("home.components.initConfig.title")}</DialogTitle>}
      <DialogContent>
        <Box sx={{ display: "flex", flexDirection: "column", alignItems: "center", gap: 2, py: 1 }}>
          {busy && <CircularProgress size={28} />}
          <Box
            sx={{ textAlign: "center", fontFamily: "monospace", fontSize: 16, whiteSpace: "pre-wrap", color: failure ? "error.main" : undefined }}
          >
            {failure ?? "正在初始化配置..."}
          </Box>
        </Box>
      </DialogContent>
      {closable && (
        <DialogActions>
          <Button variant="contained" onClick={() => setOpen(false)}>
            {t("home.components.initConfig.close")}
          </Button>
        </DialogActions>
      )}
    </Dialog>
  );
}

// "/forget": a code sent to the address (the button then waits 60 seconds, counting down) and the
// new password go to `forget_resetPassword`; success leads to the sign-in page.
import { useEffect, useState } from "react";
import { Box, Button, Dialog, DialogActions, DialogContent, DialogTitle, TextField, Typography } from "@mui/material";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";

import { apiClient } from "@/features/account/api/api-client";
import { resetError, sendCodeError } from "@/features/account/api/form-rules";
import { AccountForm, FormLink } from "@/features/account/components/AccountForm";
import { useAccountForm } from "@/features/account/hooks/use-account-form";
import { useApiHostGuard } from "@/features/account/hooks/use-api-host-guard";

export const CODE_COUNTDOWN_S = 60;

export function ForgetPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const guarded = useApiHostGuard();
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  const [password, setPassword] = useState("");
  const [password2, setPassword2] = useState("");
  const [countdown, setCountdown] = useState(0);
  const [done, setDone] = useState(false);
  const { busy, texts, show, edit, request } = useAccountForm();

  useEffect(() => {
    if (countdown <= 0) return;
    const timer = setTimeout(() => setCountdown((n) => Math.max(0, n - 1)), 1000);
    return () => clearTimeout(timer);
  }, [countdown]);

  const sendCode = async () => {
    if (!guarded) return;
    const answer = await request(sendCodeError(email), () => apiClient.post("forget_sendCode", { email }), {
      noAnswer: "接口请求失败错误",
      guardBusy: false,
    });
    if (!answer) return;
    show("", t("forget.page.codeSendSuccess"));
    setCountdown(CODE_COUNTDOWN_S);
  };

  const submit = async () => {
    if (!guarded) return;
    const answer = await request(resetError(email, code, password, password2), () =>
      apiClient.post("forget_resetPassword", { email, email_code: code, password }),
    );
    if (!answer) return;
    show("", t("forget.page.passwordResetSuccess"));
    setDone(true);
  };

  const toLogin = () => navigate("/login");
  const passwordField = (label: string, value: string, set: (v: string) => void, id: string) => (
    <TextField label={label} type="password" autoComplete="new-password" value={value} onChange={edit(set)} fullWidth inputProps={{ "data-testid": id }} />
  );

  return (
    <>
      <AccountForm
        testId="forget-form"
        title={t("forget.page.title")}
        heading={t("forget.page.formTitle")}
        note={<Typography sx={{ textAlign: "center", color: "error.main", fontSize: 14 }}>{t("forget.page.formText")}</Typography>}
        texts={texts}
        busy={busy}
        submitLabel={t("forget.page.btnReset")}
        busyLabel={t("forget.page.btnSending")}
        onSubmit={() => void submit()}
        links={
          <>
            <FormLink text={t("forget.page.textNoAccount")} label={t("forget.page.btnReg")} onClick={() => navigate("/register")} />
            <FormLink text={t("forget.page.textHaveAccount")} label={t("forget.page.btnLogin")} onClick={toLogin} />
          </>
        }
      >
        <TextField label={t("forget.page.inputEmail")} value={email} onChange={edit(setEmail)} fullWidth inputProps={{ "data-testid": "forget-email" }} />
        <Box sx={{ display: "flex", gap: 1 }}>
          <TextField label={t("forget.page.inputCode")} value={code} onChange={edit(setCode)} fullWidth inputProps={{ "data-testid": "forget-code" }} />
          <Button variant="outlined" sx={{ flex: "0 0 auto", whiteSpace: "nowrap" }} disabled={countdown > 0} onClick={() => void sendCode()} data-testid="forget-send">
            {countdown > 0 ? t("forget.page.btnWaitCode", { countdown }) : t("forget.page.btnSendCode")}
          </Button>
        </Box>
        {passwordField(t("forget.page.inputPassword"), password, setPassword, "forget-password")}
        {passwordField(t("forget.page.inputPassword2"), password2, setPassword2, "forget-password2")}
      </AccountForm>
      <Dialog open={done} onClose={toLogin} data-testid="forget-done">
        <DialogTitle>{t("forget.page.dialogTitle")}</DialogTitle>
        <DialogContent>{t("forget.page.dialogContent")}</DialogContent>
        <DialogActions>
          <Button variant="contained" onClick={toLogin}>
            {t("forget.page.btnGotoLogin")}
          </Button>
        </DialogActions>
      </Dialog>
    </>
  );
}

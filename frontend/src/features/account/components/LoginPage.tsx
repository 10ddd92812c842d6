// "/login": the e-mail and password go to `passport_login`; on success only the address and the
// service's authorization value are kept, and the user centre opens.
import { useState } from "react";
import { TextField, Typography } from "@mui/material";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";

import { apiClient } from "@/features/account/api/api-client";
import { loginError } from "@/features/account/api/form-rules";
import { loginState, type SignInData } from "@/features/account/api/login-state";
import { AccountForm, FormLink } from "@/features/account/components/AccountForm";
import { useAccountForm } from "@/features/account/hooks/use-account-form";
import { useApiHostGuard } from "@/features/account/hooks/use-api-host-guard";

export function LoginPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const guarded = useApiHostGuard();
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const { busy, texts, show, edit, request } = useAccountForm();

  const submit = async () => {
    if (!guarded) return;
    const answer = await request(loginError(email, password), () => apiClient.post<SignInData>("passport_login", { email, password }));
    if (!answer) return;
    show("", String(answer.message ?? ""));
    loginState.signIn(email, answer.data);
    navigate("/user");
  };

  return (
    <AccountForm
      testId="login-form"
      title={t("login.page.title")}
      heading={t("login.page.formTitle")}
      note={<Typography sx={{ textAlign: "center", color: "text.secondary", fontSize: 14 }}>{t("login.page.formText")}</Typography>}
      texts={texts}
      busy={busy}
      submitLabel={t("login.page.btnLogin")}
      busyLabel={t("login.page.btnSending")}
      onSubmit={() => void submit()}
      links={
        <>
          <FormLink text={t("login.page.textNoAccount")} label={t("login.page.linkReg")} onClick={() => navigate("/register")} />
          <FormLink text={t("login.page.textForget")} label={t("login.page.linkForget")} onClick={() => navigate("/forget")} />
        </>
      }
    >
      <TextField label={t("login.page.inputEmail")} value={email} onChange={edit(setEmail)} fullWidth inputProps={{ "data-testid": "login-email" }} />
      <TextField
        label={t("login.page.inputPassword")}
        type="password"
        autoComplete="new-password"
        value={password}
        onChange={edit(setPassword)}
        fullWidth
        inputProps={{ "data-testid": "login-password" }}
      />
    </AccountForm>
  );
}

// "/register": the user name, an at sign and a domain of the service's list make the address that
// goes to `passport_register` with the password and the (possibly empty) invitation code.
import { useEffect, useRef, useState } from "react";
import { MenuItem, TextField, Typography } from "@mui/material";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";

import { accountStore } from "@/services/prefixed-store";
import { apiClient } from "@/features/account/api/api-client";
import { cachedJson } from "@/features/account/api/cached-json";
import { registerError } from "@/features/account/api/form-rules";
import { loginState, type SignInData } from "@/features/account/api/login-state";
import { AccountForm, FormLink } from "@/features/account/components/AccountForm";
import { useAccountForm } from "@/features/account/hooks/use-account-form";
import { useApiHostGuard } from "@/features/account/hooks/use-api-host-guard";

interface ConfigBoard {
  email_whitelist_suffix?: string[];
}

export function RegisterPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const guarded = useApiHostGuard();
  const [user, setUser] = useState("");
  const [domains, setDomains] = useState<string[]>([]);
  const [domain, setDomain] = useState("");
  const [password, setPassword] = useState("");
  const [password2, setPassword2] = useState("");
  const [invite, setInvite] = useState("");
  const { busy, texts, show, edit, request } = useAccountForm();
  const chosen = useRef(false);

  useEffect(() => {
    if (!guarded) return;
    let gone = false;
    // The first list shown while no domain is chosen fills the choice; later answers leave it.
    const show = (board: ConfigBoard | null) => {
      const list = board?.email_whitelist_suffix;
      if (chosen.current || !Array.isArray(list) || list.length === 0) return;
      chosen.current = true;
      setDomains(list.map(String));
      setDomain(String(list[0]));
    };
    show(cachedJson<ConfigBoard>("config_board"));
    void apiClient.get<ConfigBoard>("config_getConfig").then((answer) => {
      if (gone || answer?.status !== 200) return;
      accountStore.set("config_board", JSON.stringify(answer.data ?? null));
      show(answer.data);
    });
    return () => {
      gone = true;
    };
  }, [guarded]);

  const submit = async () => {
    if (!guarded) return;
    const email = `${user}@${domain}`;
    const answer = await request(registerError(user, password, password2), () =>
      apiClient.post<SignInData>("passport_register", { email, password, invite_code: invite }),
    );
    if (!answer) return;
    show("", String(answer.message ?? ""));
    loginState.signIn(email, answer.data);
    navigate("/user");
  };

  const password_ = (label: string, value: string, set: (v: string) => void, id: string) => (
    <TextField label={label} type="password" autoComplete="new-password" value={value} onChange={edit(set)} fullWidth inputProps={{ "data-testid": id }} />
  );

  return (
    <AccountForm
      testId="register-form"
      title={t("register.page.title")}
      heading={t("register.page.formTitle")}
      note={<Typography sx={{ textAlign: "center", color: "text.secondary", fontSize: 14 }}>{t("register.page.formText")}</Typography>}
      texts={texts}
      busy={busy}
      submitLabel={t("register.page.btnReg")}
      busyLabel={t("register.page.btnSending")}
      onSubmit={() => void submit()}
      links={<FormLink text={t("register.page.textHaveAccount")} label={t("register.page.linkLogin")} onClick={() => navigate("/login")} />}
    >
      <TextField label={t("register.page.inputEmail")} value={user} onChange={edit(setUser)} fullWidth inputProps={{ "data-testid": "register-user" }} />
      <TextField
        select
        label={t("register.page.inputDomain")}
        value={domain}
        onChange={edit(setDomain)}
        fullWidth
        SelectProps={{ SelectDisplayProps: { "data-testid": "register-domain" } as object }}
      >
        {domains.map((d) => (
          <MenuItem key={d} value={d}>
            @{d}
          </MenuItem>
        ))}
      </TextField>
      {password_(t("register.page.inputPassword"), password, setPassword, "register-password")}
      {password_(t("register.page.inputPassword2"), password2, setPassword2, "register-password2")}
      <TextField label={t("register.page.inputInviteCode")} value={invite} onChange={edit(setInvite)} fullWidth inputProps={{ "data-testid": "register-invite" }} />
    </AccountForm>
  );
}

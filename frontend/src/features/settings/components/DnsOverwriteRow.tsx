// The "DNS Overwrite" row: the per-profile DNS override switch, with the prompt the back end asks
// for when the profile has DNS settings of its own, and the DNS dialog behind its settings icon.
import { useState } from "react";
import { CircularProgress, Switch, useMediaQuery } from "@mui/material";
import SettingsRoundedIcon from "@mui/icons-material/SettingsRounded";
import { useTranslation } from "react-i18next";

import { BaseDialog } from "@/components/base";
import { revalidateKeys } from "@/services/cache";
import * as cmds from "@/services/cmds";
import { runMutation } from "@/services/mutation";
import { showNotice } from "@/services/notice";
import { useZelto } from "@/services/zelto";
import type { IZelto } from "@/services/types";
import { useProfiles } from "@/features/profiles";
import { DnsDialog } from "@/features/settings/components/DnsDialog";
import { SettingsRow, TooltipIcon } from "@/features/settings/components/SettingsSection";

/** Whether the override is on for a profile: its own entry, else the global switch, else off. */
export function dnsOverrideOn(zelto: IZelto | undefined, uid: string | null | undefined): boolean {
  if (!uid) return false;
  const entry = (zelto?.profile_dns_settings as Record<string, { enabled?: boolean }> | undefined)?.[uid];
  if (typeof entry?.enabled === "boolean") return entry.enabled;
  return zelto?.enable_dns_settings === true;
}

export function DnsOverwriteRow() {
  const { t } = useTranslation();
  const { zelto } = useZelto();
  const { profiles } = useProfiles();
  const wide = useMediaQuery("(min-width:600px)");
  const uid = profiles?.current ?? null;
  const name = profiles?.items?.find((i) => i.uid === uid)?.name ?? "";
  const [running, setRunning] = useState(false);
  const [prompt, setPrompt] = useState<{ uid: string; source: unknown } | null>(null);
  const [dialog, setDialog] = useState(false);

  const send = async (profileUid: string, enabled: boolean, confirmation?: unknown) => {
    setRunning(true);
    try {
      const { ok, value } = await runMutation(() => cmds.setDnsOverride(profileUid, enabled, confirmation), {
        id: "set-dns-override",
        errorNotice: false,
      });
      if (!ok) return;
      if (value?.status === "confirmation_required") setPrompt({ uid: profileUid, source: value.source });
      else setPrompt(null);
      await revalidateKeys([["getZeltoConfig"], ["getRuntimeConfig"]]);
    } catch (e) {
      showNotice.error(e);
    } finally {
      setRunning(false);
    }
  };

  return (
    <>
      <SettingsRow
        label={t("settings.sections.clash.form.fields.dnsOverwrite")}
        testId="row-dns-overwrite"
        extra={
          <>
            <TooltipIcon title={t("settings.modals.dns.dialog.title")} icon={<SettingsRoundedIcon fontSize="inherit" />} onClick={() => setDialog(true)} />
            <TooltipIcon title={t("settings.modals.dns.dialog.profileScope", { name })} />
          </>
        }
      >
        <Switch
          edge="end"
          checked={dnsOverrideOn(zelto, uid)}
          disabled={!uid || running || prompt !== null}
          inputProps={{ "aria-label": "dns-overwrite" }}
          onChange={(_e, v) => uid && void send(uid, v)}
        />
      </SettingsRow>
      <BaseDialog
        open={prompt !== null}
        title={t("settings.modals.dns.protection.title")}
        okBtn={running ? <CircularProgress size={14} /> : t("settings.modals.dns.protection.enableAnyway")}
        cancelBtn={t("settings.modals.dns.protection.keepDisabled")}
        contentSx={{ width: wide ? 420 : 320, boxSizing: "border-box" }}
        loading={running}
        disableCancel={false}
        onOk={() => prompt && void send(prompt.uid, true, prompt.source)}
        onCancel={() => !running && setPrompt(null)}
        onClose={() => !running && setPrompt(null)}
      >
        {t("settings.modals.dns.protection.message")}
      </BaseDialog>
      <DnsDialog open={dialog} onClose={() => setDialog(false)} overrideOn={dnsOverrideOn(zelto, uid)} profileName={name} />
    </>
  );
}

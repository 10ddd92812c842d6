// The external controller dialog: switch, listen address and secret. Everything is checked before
// anything is stored, so switching on with a blank secret leaves the controller as it was.
import { useState } from "react";
import { Box, IconButton, InputAdornment, Snackbar, Switch, TextField, Tooltip } from "@mui/material";
import ContentCopyRoundedIcon from "@mui/icons-material/ContentCopyRounded";
import VisibilityRoundedIcon from "@mui/icons-material/VisibilityRounded";
import VisibilityOffRoundedIcon from "@mui/icons-material/VisibilityOffRounded";
import { useTranslation } from "react-i18next";

import * as cmds from "@/services/cmds";
import { useClashInfo } from "@/services/core-config";
import { showNotice } from "@/services/notice";
import { useZelto } from "@/services/zelto";
import { useFillOnOpen } from "@/features/settings/hooks/use-fill-on-open";
import { SettingsDialog } from "@/features/settings/components/SettingsDialog";
import { SettingsRow } from "@/features/settings/components/SettingsSection";

/** The catalogue key of what blocks a save, or null: both fields are needed to switch on. */
export function controllerProblem(enable: boolean, address: string, secret: string): string | null {
  if (!enable) return null;
  if (address.trim() === "") return "settings.sections.externalController.messages.addressRequired";
  if (secret.trim() === "") return "settings.sections.externalController.messages.secretRequired";
  return null;
}

export function ExternalControllerDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const { zelto, patchZelto } = useZelto();
  const { clashInfo, patchInfo } = useClashInfo();
  const [enable, setEnable] = useState(false);
  const [address, setAddress] = useState("");
  const [secret, setSecret] = useState("");
  const [shown, setShown] = useState(false);
  const [saving, setSaving] = useState(false);
  const [copied, setCopied] = useState<string | null>(null);

  useFillOnOpen(open, zelto && clashInfo ? { zelto, clashInfo } : undefined, (s) => {
    setEnable((s?.zelto ?? zelto)?.enable_external_controller === true);
    setAddress((s?.clashInfo ?? clashInfo)?.server ?? "");
    setSecret((s?.clashInfo ?? clashInfo)?.secret ?? "");
  });

  const save = async () => {
    const problem = controllerProblem(enable, address, secret);
    if (problem) {
      showNotice.error(problem);
      return;
    }
    setSaving(true);
    try {
      await patchZelto({ enable_external_controller: enable });
      await patchInfo(enable ? { "external-controller": address.trim(), secret: secret.trim() } : { "external-controller": "" });
      showNotice.success("shared.feedback.notifications.common.saveSuccess");
      onClose();
    } catch (e) {
      showNotice.error("shared.feedback.notifications.common.saveFailed", { error: e }, 4000);
    } finally {
      setSaving(false);
    }
  };

  const copy = async (text: string, key: string) => {
    try {
      await cmds.writeClipboardText(text);
      setCopied(key);
    } catch {
      showNotice.error("settings.sections.externalController.messages.copyFailed");
    }
  };
  const off = !enable || saving;
  const copyButton = (text: string, key: string) => (
    <Tooltip title={t("settings.sections.externalController.tooltips.copy")}>
      <IconButton size="small" onClick={() => void copy(text, key)}>
        <ContentCopyRoundedIcon fontSize="inherit" />
      </IconButton>
    </Tooltip>
  );

  return (
    <SettingsDialog
      open={open}
      testId="controller-dialog"
      title={t("settings.sections.externalController.title")}
      width={400}
      okBtn={saving ? t("shared.statuses.saving") : t("shared.actions.save")}
      cancelBtn={t("shared.actions.cancel")}
      loading={saving}
      onOk={() => void save()}
      onCancel={onClose}
    >
      <SettingsRow label={t("settings.sections.externalController.fields.enable")}>
        <Switch checked={enable} disabled={saving} onChange={(_e, v) => setEnable(v)} inputProps={{ "aria-label": "controller-enable" }} />
      </SettingsRow>
      <SettingsRow label={t("settings.sections.externalController.fields.address")}>
        <Box sx={{ display: "flex", alignItems: "center", opacity: off ? 0.5 : 1 }}>
          <TextField
            size="small"
            sx={{ width: 175 }}
            disabled={off}
            value={address}
            placeholder={t("settings.sections.externalController.placeholders.address")}
            inputProps={{ "aria-label": "controller-address" }}
            onChange={(e) => setAddress(e.target.value)}
          />
          {copyButton(address, "settings.sections.externalController.messages.controllerCopied")}
        </Box>
      </SettingsRow>
      <SettingsRow label={t("settings.sections.externalController.fields.secret")}>
        <Box sx={{ display: "flex", alignItems: "center", opacity: off ? 0.5 : 1 }}>
          <TextField
            size="small"
            sx={{ width: 175 }}
            disabled={off}
            type={shown ? "text" : "password"}
            value={secret}
            placeholder={t("settings.sections.externalController.placeholders.secret")}
            inputProps={{ "aria-label": "controller-secret" }}
            onChange={(e) => setSecret(e.target.value)}
            InputProps={{
              endAdornment: (
                <InputAdornment position="end">
                  <IconButton size="small" onClick={() => setShown((s) => !s)} edge="end">
                    {shown ? <VisibilityOffRoundedIcon fontSize="inherit" /> : <VisibilityRoundedIcon fontSize="inherit" />}
                  </IconButton>
                </InputAdornment>
              ),
            }}
          />
          {copyButton(secret, "settings.sections.externalController.messages.secretCopied")}
        </Box>
      </SettingsRow>
      <Snackbar
        open={copied !== null}
        autoHideDuration={2000}
        onClose={() => setCopied(null)}
        anchorOrigin={{ vertical: "bottom", horizontal: "right" }}
        message={copied ? t(copied) : ""}
      />
    </SettingsDialog>
  );
}

// The lightweight-mode dialog: enter it now, or automatically some minutes after the window closes.
import { useState } from "react";
import { InputAdornment, Link, Switch, TextField, Typography } from "@mui/material";
import { useTranslation } from "react-i18next";

import * as cmds from "@/services/cmds";
import { runMutation } from "@/services/mutation";
import { useZelto } from "@/services/zelto";
import { SettingsDialog, useFillOnOpen } from "@/features/settings";
import { liteDelay } from "@/features/app-dialogs/api/setting-values";
import { DialogRow } from "@/features/app-dialogs/components/DialogRow";
import { useSaveSettings } from "@/features/app-dialogs/components/use-save-settings";

const L = "settings.modals.liteMode.";

export function LiteModeDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const { zelto } = useZelto();
  const [auto, setAuto] = useState(false);
  const [minutes, setMinutes] = useState(10);
  useFillOnOpen(open, zelto, (z) => {
    setAuto(z?.enable_auto_light_weight_mode === true);
    setMinutes(typeof z?.auto_light_weight_minutes === "number" ? z.auto_light_weight_minutes : 10);
  });

  const saveSettings = useSaveSettings(onClose);
  const save = () => saveSettings({ enable_auto_light_weight_mode: auto, auto_light_weight_minutes: minutes });

  return (
    <SettingsDialog
      open={open}
      testId="lite-mode-dialog"
      title={t(`${L}title`)}
      width={450}
      okBtn={t("shared.actions.save")}
      cancelBtn={t("shared.actions.cancel")}
      onOk={() => void save()}
      onCancel={onClose}
    >
      <DialogRow label={t(`${L}actions.enterNow`)}>
        <Link
          component="button"
          underline="hover"
          onClick={() => void runMutation(() => cmds.entryLightweightMode(), { id: "entry-lightweight-mode", errorNotice: false }).catch(() => undefined)}
        >
          {t("shared.actions.enable")}
        </Link>
      </DialogRow>
      <DialogRow label={t(`${L}toggles.autoEnter`)} tooltip={t(`${L}tooltips.autoEnter`)}>
        <Switch inputProps={{ "aria-label": t(`${L}toggles.autoEnter`) }} checked={auto} onChange={(_, v) => setAuto(v)} />
      </DialogRow>
      {auto && (
        <>
          <DialogRow label={t(`${L}fields.delay`)}>
            <TextField
              size="small"
              sx={{ width: 150 }}
              value={String(minutes)}
              onChange={(e) => setMinutes(liteDelay(e.target.value))}
              slotProps={{
                htmlInput: { inputMode: "numeric", "aria-label": t(`${L}fields.delay`) },
                input: { endAdornment: <InputAdornment position="end">{t("shared.units.minutes")}</InputAdornment> },
              }}
            />
          </DialogRow>
          <Typography sx={{ fontSize: 13, fontStyle: "italic", color: "text.secondary" }}>
            {t(`${L}messages.autoEnterHint`, { count: minutes })}
          </Typography>
        </>
      )}
    </SettingsDialog>
  );
}

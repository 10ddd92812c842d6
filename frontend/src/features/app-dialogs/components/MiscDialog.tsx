// The miscellaneous dialog: log level and limits, connection, update and enhancement switches, the
// proxy layout, log cleaning, automatic delay tests and the default delay test. Save sends all
// twelve keys at once; a value the back end refuses leaves the dialog open with the failure shown.
import { useState } from "react";
import { InputAdornment, MenuItem, Select, Switch, TextField } from "@mui/material";
import { useTranslation } from "react-i18next";

import { useZelto } from "@/services/zelto";
import { SettingsDialog, useFillOnOpen } from "@/features/settings";
import { LOG_CLEAN_DAYS, LOG_LEVELS, MISC_NUMBER_RULES, miscFormOf, type MiscForm } from "@/features/app-dialogs/api/setting-values";
import { DialogRow } from "@/features/app-dialogs/components/DialogRow";
import { useSaveSettings } from "@/features/app-dialogs/components/use-save-settings";

const M = "settings.modals.misc.";
const selectSx = { "& .MuiSelect-select": { py: "7.5px", fontSize: 14 } };

export function MiscDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const { zelto } = useZelto();
  const [form, setForm] = useState<MiscForm>(miscFormOf(undefined));
  useFillOnOpen(open, zelto, (z) => setForm(miscFormOf(z)));
  const set = <K extends keyof MiscForm>(key: K, value: MiscForm[K]) => setForm((f) => ({ ...f, [key]: value }));

  const saveSettings = useSaveSettings(onClose);
  const save = () => saveSettings({ ...form });

  const switchRow = (key: keyof MiscForm, label: string, tooltip?: string) => (
    <DialogRow label={t(`${M}fields.${label}`)} tooltip={tooltip ? t(`${M}tooltips.${tooltip}`) : undefined}>
      <Switch inputProps={{ "aria-label": t(`${M}fields.${label}`) }} checked={!!form[key]} onChange={(_, v) => set(key, v as never)} />
    </DialogRow>
  );
  const numberRow = (key: keyof MiscForm, label: string, unit: string, extra: { disabled?: boolean; placeholder?: string } = {}) => (
    <DialogRow label={t(`${M}fields.${label}`)}>
      <TextField
        size="small"
        sx={{ width: 160 }}
        disabled={extra.disabled}
        placeholder={extra.placeholder}
        value={String(form[key])}
        onChange={(e) => {
          const rule = MISC_NUMBER_RULES[key];
          const n = rule ? rule(e.target.value) : Number.parseInt(e.target.value, 10);
          set(key, (Number.isFinite(n) ? n : 0) as never);
        }}
        slotProps={{
          htmlInput: { inputMode: "numeric", "aria-label": t(`${M}fields.${label}`) },
          input: { endAdornment: <InputAdornment position="end">{t(unit)}</InputAdornment> },
        }}
      />
    </DialogRow>
  );

  return (
    <SettingsDialog
      open={open}
      testId="misc-dialog"
      title={t(`${M}title`)}
      width={450}
      okBtn={t("shared.actions.save")}
      cancelBtn={t("shared.actions.cancel")}
      onOk={() => void save()}
      onCancel={onClose}
    >
      <DialogRow label={t(`${M}fields.appLogLevel`)}>
        <Select size="small" sx={{ width: 120, ...selectSx }} value={form.app_log_level} onChange={(e) => set("app_log_level", e.target.value)}
          inputProps={{ "aria-label": t(`${M}fields.appLogLevel`) }}>
          {LOG_LEVELS.map((l) => (
            <MenuItem key={l} value={l}>{l[0].toUpperCase() + l.slice(1)}</MenuItem>
          ))}
        </Select>
      </DialogRow>
      {numberRow("app_log_max_size", "appLogMaxSize", "shared.units.kilobytes")}
      {numberRow("app_log_max_count", "appLogMaxCount", "shared.units.files")}
      {switchRow("auto_close_connection", "autoCloseConnections", "autoCloseConnections")}
      {switchRow("auto_check_update", "autoCheckUpdate")}
      {switchRow("enable_builtin_enhanced", "enableBuiltinEnhanced", "enableBuiltinEnhanced")}
      <DialogRow label={t(`${M}fields.proxyLayoutColumns`)}>
        <Select size="small" sx={{ width: 140, ...selectSx }} value={form.proxy_layout_column} onChange={(e) => set("proxy_layout_column", Number(e.target.value))}
          inputProps={{ "aria-label": t(`${M}fields.proxyLayoutColumns`) }}>
          <MenuItem value={6}>{t(`${M}options.proxyLayoutColumns.auto`)}</MenuItem>
          {[1, 2, 3, 4, 5].map((n) => (
            <MenuItem key={n} value={n}>{n}</MenuItem>
          ))}
        </Select>
      </DialogRow>
      <DialogRow label={t(`${M}fields.autoLogClean`)}>
        <Select size="small" sx={{ width: 160, ...selectSx }} value={form.auto_log_clean} onChange={(e) => set("auto_log_clean", Number(e.target.value))}
          inputProps={{ "aria-label": t(`${M}fields.autoLogClean`) }}>
          {LOG_CLEAN_DAYS.map(([value, days]) => (
            <MenuItem key={value} value={value}>
              {days === null ? t(`${M}options.autoLogClean.never`) : t(`${M}options.autoLogClean.retainDays`, { n: days })}
            </MenuItem>
          ))}
        </Select>
      </DialogRow>
      {switchRow("enable_auto_delay_detection", "autoDelayDetection", "autoDelayDetection")}
      {numberRow("auto_delay_detection_interval_minutes", "autoDelayDetectionInterval", "shared.units.minutes", { disabled: !form.enable_auto_delay_detection })}
      <DialogRow label={t(`${M}fields.defaultLatencyTest`)} tooltip={t(`${M}tooltips.defaultLatencyTest`)}>
        <TextField
          size="small"
          sx={{ width: 250 }}
          value={form.default_latency_test}
          placeholder="https://www.gstatic.com/generate_204"
          onChange={(e) => set("default_latency_test", e.target.value)}
          slotProps={{ htmlInput: { "aria-label": t(`${M}fields.defaultLatencyTest`), autoCorrect: "off", autoCapitalize: "off", spellCheck: false } }}
        />
      </DialogRow>
      {numberRow("default_latency_timeout", "defaultLatencyTimeout", "shared.units.milliseconds", { placeholder: "10000" })}
    </SettingsDialog>
  );
}

// The basic section: language, theme mode, tray click, shell type for the copied proxy environment,
// start page and start-up script, each stored with `patchZelto` as one key; and the rows that open
// the theme, layout, miscellaneous and hotkey dialogs.
import { Box, Button, ButtonGroup, IconButton, MenuItem, Select, TextField, Tooltip } from "@mui/material";
import ContentCopyRoundedIcon from "@mui/icons-material/ContentCopyRounded";
import { useTranslation } from "react-i18next";

import * as cmds from "@/services/cmds";
import { invoke } from "@/services/ipc";
import { showNotice } from "@/services/notice";
import { useZelto } from "@/services/zelto";
import type { IZelto } from "@/services/types";
import { useSettingsDialogs } from "@/features/settings/api/settings-dialogs";
import { GuardedControl } from "@/features/settings/components/GuardedControl";
import { SettingsRow, SettingsSection } from "@/features/settings/components/SettingsSection";

export const LANGUAGES: [string, string][] = [
  ["en", "English"], ["ru", "Русский"], ["zh", "简体中文"], ["fa", "فارسی"], ["tt", "Татар"], ["id", "Bahasa Indonesia"],
  ["ar", "العربية"], ["ko", "한국어"], ["tr", "Türkçe"], ["de", "Deutsch"], ["es", "Español"], ["jp", "日本語"],
  ["zhtw", "繁體中文"], ["pt", "Português"],
];
const TRAY_EVENTS: [string, string][] = [
  ["main_window", "settings.components.zelto.basic.trayOptions.showMainWindow"],
  ["tray_menu", "settings.components.zelto.basic.trayOptions.showTrayMenu"],
  ["system_proxy", "settings.sections.system.toggles.systemProxy"],
  ["tun_mode", "settings.sections.system.toggles.tunMode"],
  ["disable", "settings.components.zelto.basic.trayOptions.disable"],
];
const ENV_TYPES: [string, string][] = [
  ["bash", "Bash"], ["fish", "Fish"], ["nushell", "Nushell"], ["cmd", "CMD"], ["powershell", "PowerShell"],
];

export interface StartPage {
  path: string;
  label: string;
}

export function BasicSection({ onError, startPages }: { onError: (e: unknown) => void; startPages: StartPage[] }) {
  const { t } = useTranslation();
  const { zelto, mutateZelto, patchZelto } = useZelto();
  const dialogs = useSettingsDialogs();
  const B = "settings.components.zelto.basic.";

  const guarded = (key: keyof IZelto, fallback: string, width: number, options: [string, string][], translate = true) => (
    <GuardedControl
      value={typeof zelto?.[key] === "string" ? (zelto[key] as string) : fallback}
      onCatch={onError}
      onFormat={(e: { target: { value: string } }) => e.target.value}
      onChange={(v) => void mutateZelto((cur) => ({ ...cur, [key]: v }))}
      onGuard={(v) => patchZelto({ [key]: v })}
    >
      <Select size="small" sx={{ width, "& .MuiSelect-select": { py: "7.5px", pl: 1.25, fontSize: 14 } }} inputProps={{ "aria-label": String(key) }}>
        {options.map(([value, label]) => (
          <MenuItem key={value} value={value}>{translate ? t(label) : label}</MenuItem>
        ))}
      </Select>
    </GuardedControl>
  );

  const browse = async () => {
    const path = await invoke<string | null>("plugin:dialog|open", {
      options: { multiple: false, directory: false, filters: [{ name: "Shell Script", extensions: ["sh", "bat", "ps1"] }] },
    });
    if (typeof path === "string" && path !== "") await patchZelto({ startup_script: path });
  };
  const script = typeof zelto?.startup_script === "string" ? zelto.startup_script : "";

  return (
    <SettingsSection title={t(`${B}title`)}>
      <SettingsRow label={t(`${B}fields.language`)}>{guarded("language", "en", 110, LANGUAGES, false)}</SettingsRow>
      <SettingsRow label={t(`${B}fields.themeMode`)} testId="row-theme-mode">
        <GuardedControl
          value={zelto?.theme_mode}
          onCatch={onError}
          onChange={(v) => void mutateZelto((cur) => ({ ...cur, theme_mode: v }))}
          onGuard={(v) => patchZelto({ theme_mode: v })}
        >
          <ThemeButtons />
        </GuardedControl>
      </SettingsRow>
      <SettingsRow label={t(`${B}fields.trayClickEvent`)}>{guarded("tray_event", "main_window", 140, TRAY_EVENTS)}</SettingsRow>
      <SettingsRow
        label={t(`${B}fields.copyEnvType`)}
        extra={
          <Tooltip title={t("shared.feedback.notifications.common.copySuccess")}>
            <IconButton
              size="small"
              onClick={() => cmds.copyClashEnv().then(() => showNotice.success("shared.feedback.notifications.common.copySuccess", 1000), onError)}
            >
              <ContentCopyRoundedIcon fontSize="inherit" />
            </IconButton>
          </Tooltip>
        }
      >
        {guarded("env_type", "powershell", 140, ENV_TYPES, false)}
      </SettingsRow>
      <SettingsRow label={t(`${B}fields.startPage`)}>
        {guarded("start_page", "/", 140, startPages.map((p) => [p.path, p.label]))}
      </SettingsRow>
      <SettingsRow label={t(`${B}fields.startupScript`)}>
        <Box sx={{ display: "flex", alignItems: "center", gap: 0.5 }}>
          <TextField size="small" sx={{ width: 230 }} value={script} inputProps={{ readOnly: true, "aria-label": "startup-script" }} />
          <Button size="small" variant="outlined" onClick={() => browse().catch(onError)}>{t(`${B}actions.browse`)}</Button>
          {script !== "" && (
            <Button size="small" variant="outlined" color="error" onClick={() => patchZelto({ startup_script: "" }).catch(onError)}>
              {t("shared.actions.clear")}
            </Button>
          )}
        </Box>
      </SettingsRow>
      <SettingsRow label={t(`${B}fields.themeSetting`)} onClick={() => dialogs.openTheme()} />
      <SettingsRow label={t(`${B}fields.layoutSetting`)} onClick={() => dialogs.openLayout()} />
      <SettingsRow label={t(`${B}fields.misc`)} onClick={() => dialogs.openMisc()} />
      <SettingsRow label={t(`${B}fields.hotkeySetting`)} onClick={() => dialogs.openHotkeys()} />
    </SettingsSection>
  );
}

/** Light, dark, system: the pressed button is the stored mode. */
function ThemeButtons({ value, onChange }: { value?: string; onChange?: (mode: string) => void }) {
  const { t } = useTranslation();
  return (
    <ButtonGroup size="small">
      {["light", "dark", "system"].map((mode) => (
        <Button key={mode} variant={value === mode ? "contained" : "outlined"} onClick={() => onChange?.(mode)}>
          {t(`settings.sections.appearance.${mode}`)}
        </Button>
      ))}
    </ButtonGroup>
  );
}

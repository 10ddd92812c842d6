// The theme dialog: the eight palette colours (each with a swatch of the entered colour or the
// mode's default), the font family and the custom CSS, edited in the code editor. Save stores the
// whole record; the window shell applies it.
import { useState } from "react";
import { Box, Button, TextField, useTheme } from "@mui/material";
import { useTranslation } from "react-i18next";

import { EditorViewer } from "@/components/editor";
import { useZelto } from "@/services/zelto";
import type { IZeltoTheme } from "@/services/types";
import { THEME_DEFAULTS } from "@/layout/theme";
import { SettingsDialog, useFillOnOpen } from "@/features/settings";
import { DialogRow } from "@/features/app-dialogs/components/DialogRow";
import { useSaveSettings } from "@/features/app-dialogs/components/use-save-settings";

const F = "settings.components.zelto.theme.fields.";
const COLOR_FIELDS: [keyof IZeltoTheme, string][] = [
  ["primary_color", "primaryColor"],
  ["secondary_color", "secondaryColor"],
  ["primary_text", "primaryText"],
  ["secondary_text", "secondaryText"],
  ["info_color", "infoColor"],
  ["warning_color", "warningColor"],
  ["error_color", "errorColor"],
  ["success_color", "successColor"],
];

export function ThemeDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const mode = useTheme().palette.mode;
  const { zelto } = useZelto();
  const [form, setForm] = useState<IZeltoTheme>({});
  const [cssOpen, setCssOpen] = useState(false);
  const [cssText, setCssText] = useState("");
  const [cssOpenedWith, setCssOpenedWith] = useState("");
  useFillOnOpen(open, zelto, (z) => setForm({ ...(z?.theme_setting ?? {}) }));
  const defaults = THEME_DEFAULTS[mode === "dark" ? "dark" : "light"] as unknown as Record<string, string>;

  const saveSettings = useSaveSettings(onClose);
  const save = () => saveSettings({ theme_setting: form });
  const onEnter = (e: React.KeyboardEvent) => {
    if (e.key === "Enter") void save();
  };
  const set = (key: keyof IZeltoTheme, value: string) => setForm((f) => ({ ...f, [key]: value }));

  return (
    <>
      <SettingsDialog
        open={open}
        testId="theme-dialog"
        title={t("settings.components.zelto.theme.title")}
        width={400}
        maxHeight={505}
        contentSx={{ overflowY: "auto" }}
        okBtn={t("shared.actions.save")}
        cancelBtn={t("shared.actions.cancel")}
        onOk={() => void save()}
        onCancel={onClose}
      >
        {COLOR_FIELDS.map(([key, label]) => (
          <DialogRow key={key} label={t(`${F}${label}`)}>
            <Box sx={{ display: "flex", alignItems: "center", gap: 1 }}>
              <Box sx={{ width: 24, height: 24, borderRadius: "50%", border: 1, borderColor: "divider", bgcolor: form[key] || defaults[key] }} />
              <TextField
                size="small"
                sx={{ width: 135 }}
                value={form[key] ?? ""}
                placeholder={defaults[key]}
                onChange={(e) => set(key, e.target.value)}
                onKeyDown={onEnter}
                slotProps={{ htmlInput: { "aria-label": t(`${F}${label}`) } }}
              />
            </Box>
          </DialogRow>
        ))}
        <DialogRow label={t(`${F}fontFamily`)}>
          <TextField
            size="small"
            sx={{ width: 160 }}
            value={form.font_family ?? ""}
            onChange={(e) => set("font_family", e.target.value)}
            onKeyDown={onEnter}
            slotProps={{ htmlInput: { "aria-label": t(`${F}fontFamily`) } }}
          />
        </DialogRow>
        <DialogRow label={t(`${F}cssInjection`)}>
          <Button
            size="small"
            variant="outlined"
            onClick={() => {
              const text = form.css_injection ?? "";
              setCssText(text);
              setCssOpenedWith(text);
              setCssOpen(true);
            }}
          >
            {t("settings.components.zelto.theme.actions.editCss")}
          </Button>
        </DialogRow>
      </SettingsDialog>
      <EditorViewer
        open={cssOpen}
        title={t("settings.components.zelto.theme.dialogs.editCssTitle")}
        value={cssText}
        language="css"
        path="theme-css.css"
        dirty={cssText !== cssOpenedWith}
        onChange={setCssText}
        onSave={() => {
          set("css_injection", cssText);
          setCssOpen(false);
        }}
        onClose={() => setCssOpen(false)}
      />
    </>
  );
}

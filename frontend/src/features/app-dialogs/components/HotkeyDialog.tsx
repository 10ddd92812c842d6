// The hotkey dialog: the global switch and one key field per function. A field collects the keys
// held down together and takes them when they are released; Save writes every function that has
// keys.
import { Fragment, useRef, useState } from "react";
import { Box, IconButton, Switch, Tooltip } from "@mui/material";
import DeleteRoundedIcon from "@mui/icons-material/DeleteRounded";
import { useTranslation } from "react-i18next";

import { useZelto } from "@/services/zelto";
import { SettingsDialog, useFillOnOpen } from "@/features/settings";
import { HOTKEY_FUNCTIONS, hotkeyEntries, keyName, parseHotkeys, type HotkeyForm } from "@/features/app-dialogs/api/hotkeys";
import { DialogRow } from "@/features/app-dialogs/components/DialogRow";
import { useSaveSettings } from "@/features/app-dialogs/components/use-save-settings";

function KeyInput({ value, label, onChange }: { value: string[]; label: string; onChange: (keys: string[]) => void }) {
  const held = useRef<string[]>([]);
  const [shown, setShown] = useState<string[] | null>(null);
  const keys = shown ?? value;
  return (
    <Box
      tabIndex={0}
      role="textbox"
      aria-label={label}
      data-testid="hotkey-input"
      onClick={(e) => (e.currentTarget as HTMLElement).focus()}
      onKeyDown={(e) => {
        e.preventDefault();
        e.stopPropagation();
        const name = keyName(e.nativeEvent.code || e.key);
        if (!name || held.current.includes(name)) return;
        held.current = [...held.current, name];
        setShown(held.current);
      }}
      onKeyUp={(e) => {
        e.preventDefault();
        e.stopPropagation();
        if (held.current.length > 0) onChange(held.current);
        held.current = [];
        setShown(null);
      }}
      sx={{
        width: 230, minHeight: 32, boxSizing: "border-box", display: "flex", alignItems: "center", flexWrap: "wrap", gap: 0.5,
        px: 1, border: 1, borderColor: "divider", borderRadius: 1, cursor: "text", outline: "none",
        "&:focus": { borderColor: "primary.main", boxShadow: (th) => `0 0 0 1px ${th.palette.primary.main}` },
      }}
    >
      {keys.map((k, i) => (
        <Fragment key={`${k}-${i}`}>
          {i > 0 && <span>+</span>}
          <Box component="kbd" sx={{ fontSize: 12, px: 0.75, py: 0.125, border: 1, borderColor: "divider", borderRadius: 0.5, bgcolor: "action.hover" }}>
            {k}
          </Box>
        </Fragment>
      ))}
    </Box>
  );
}

export function HotkeyDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const { zelto } = useZelto();
  const [form, setForm] = useState<HotkeyForm>({});
  const [enabled, setEnabled] = useState(true);
  useFillOnOpen(open, zelto, (z) => {
    setForm(parseHotkeys(Array.isArray(z?.hotkeys) ? z.hotkeys : []));
    setEnabled(z?.enable_global_hotkey !== false);
  });

  const saveSettings = useSaveSettings(onClose);
  const save = () => saveSettings({ hotkeys: hotkeyEntries(form), enable_global_hotkey: enabled });

  return (
    <SettingsDialog
      open={open}
      testId="hotkey-dialog"
      title={t("settings.modals.hotkey.title")}
      width={450}
      maxHeight={380}
      okBtn={t("shared.actions.save")}
      cancelBtn={t("shared.actions.cancel")}
      onOk={() => void save()}
      onCancel={onClose}
    >
      <DialogRow label={t("settings.modals.hotkey.toggles.enableGlobal")}>
        <Switch inputProps={{ "aria-label": t("settings.modals.hotkey.toggles.enableGlobal") }} checked={enabled} onChange={(_, v) => setEnabled(v)} />
      </DialogRow>
      {HOTKEY_FUNCTIONS.map(([func, labelKey]) => (
        <DialogRow key={func} label={t(labelKey)} testId={`hotkey-${func}`}>
          <Box sx={{ display: "flex", alignItems: "center", gap: 0.5 }}>
            <KeyInput value={form[func] ?? []} label={t(labelKey)} onChange={(keys) => setForm((f) => ({ ...f, [func]: keys }))} />
            <Tooltip title={t("shared.actions.delete")}>
              <IconButton size="small" aria-label={t("shared.actions.delete")} onClick={() => setForm((f) => ({ ...f, [func]: [] }))}>
                <DeleteRoundedIcon fontSize="small" />
              </IconButton>
            </Tooltip>
          </Box>
        </DialogRow>
      ))}
    </SettingsDialog>
  );
}

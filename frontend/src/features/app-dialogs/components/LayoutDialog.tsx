// The layout dialog: every row takes effect at once (the cached settings change first, the one key
// is sent after, and a failure puts the control back). The three tray icons are copied from a file
// the user picks into the application's icon folder and previewed from there.
import { useCallback, useEffect, useState } from "react";
import { Box, Button, MenuItem, Select, Switch, TextField } from "@mui/material";
import { useTranslation } from "react-i18next";

import * as cmds from "@/services/cmds";
import { invoke } from "@/services/ipc";
import { runMutation } from "@/services/mutation";
import { showNotice } from "@/services/notice";
import { useZelto } from "@/services/zelto";
import type { IZelto } from "@/services/types";
import { useWindow } from "@/services/window-context";
import { chooseOneFile } from "@/features/backup";
import { convertFileSrc } from "@/features/profiles";
import { GuardedControl, SettingsDialog } from "@/features/settings";
import { hoverDelay } from "@/features/app-dialogs/api/setting-values";
import { TRAY_ICON_NAMES, trayIconPreview, trayIconStamp, type TrayIconName } from "@/features/app-dialogs/api/tray-icons";
import { DialogRow } from "@/features/app-dialogs/components/DialogRow";

const F = "settings.components.zelto.layout.fields.";
const O = "settings.components.zelto.layout.options.";
const onError = (e: unknown) => showNotice.error(e);
const selectSx = { "& .MuiSelect-select": { py: "7.5px", fontSize: 14 } };

const TRAY_KEYS: Record<TrayIconName, { key: keyof IZelto; label: string; filter: string }> = {
  common: { key: "common_tray_icon", label: "commonTrayIcon", filter: "Tray Icon Image" },
  sysproxy: { key: "sysproxy_tray_icon", label: "systemProxyTrayIcon", filter: "Tray Icon Image" },
  tun: { key: "tun_tray_icon", label: "tunTrayIcon", filter: "Tun Icon Image" },
};

function useTrayPreviews() {
  const [previews, setPreviews] = useState<Partial<Record<TrayIconName, string>>>({});
  const read = useCallback(async () => {
    try {
      const dir = await cmds.getAppDir();
      const exists = (path: string) => invoke<boolean>("plugin:fs|exists", { path });
      const next: Partial<Record<TrayIconName, string>> = {};
      for (const name of TRAY_ICON_NAMES) {
        const file = await trayIconPreview(dir, name, trayIconStamp(name), exists);
        if (file) next[name] = convertFileSrc(file);
      }
      setPreviews(next);
    } catch (e) {
      console.warn("[layout] reading the tray icon previews failed:", e);
    }
  }, []);
  useEffect(() => void read(), [read]);
  return { previews, read };
}

export function LayoutDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const { zelto, mutateZelto, patchZelto } = useZelto();
  const { decorated, toggleDecorations, refreshDecorated } = useWindow();
  const { previews, read } = useTrayPreviews();

  useEffect(() => {
    if (open) void refreshDecorated();
  }, [open, refreshDecorated]);

  const cache = (key: keyof IZelto, value: unknown) => void mutateZelto((cur) => ({ ...cur, [key]: value }));
  const guarded = (key: keyof IZelto, value: unknown, control: JSX.Element, extra: Record<string, unknown> = {}) => (
    <GuardedControl
      value={value}
      onCatch={onError}
      onChange={(v) => cache(key, v)}
      onGuard={(v) => patchZelto({ [key]: v })}
      {...extra}
    >
      {control}
    </GuardedControl>
  );
  const toggle = (key: keyof IZelto, label: string, fallback: boolean) => (
    <DialogRow label={t(`${F}${label}`)}>
      {guarded(key, (zelto?.[key] as boolean | undefined) ?? fallback, <Switch inputProps={{ "aria-label": t(`${F}${label}`) }} />, {
        valueProps: "checked",
        onFormat: (_: unknown, v: boolean) => v,
      })}
    </DialogRow>
  );
  const select = (key: keyof IZelto, label: string, fallback: string, width: number, options: [string, string][], tooltip?: string) => (
    <DialogRow label={t(`${F}${label}`)} tooltip={tooltip}>
      {guarded(
        key,
        typeof zelto?.[key] === "string" ? zelto[key] : fallback,
        <Select size="small" sx={{ width, ...selectSx }} inputProps={{ "aria-label": t(`${F}${label}`) }}>
          {options.map(([value, optionKey]) => (
            <MenuItem key={value} value={value}>{t(optionKey)}</MenuItem>
          ))}
        </Select>,
        { onFormat: (e: { target: { value: string } }) => e.target.value },
      )}
    </DialogRow>
  );

  const trayRow = (name: TrayIconName) => {
    const { key, label, filter } = TRAY_KEYS[name];
    const on = zelto?.[key] === true;
    const click = async () => {
      if (on) {
        cache(key, false);
        await patchZelto({ [key]: false }).catch(onError);
        return;
      }
      const path = await chooseOneFile(filter, ["png", "ico"]).catch(() => null);
      if (!path) return;
      try {
        await runMutation(() => cmds.copyIconFile(path, name), { id: `copy-icon:${name}` });
      } catch {
        return;
      }
      await read();
      cache(key, true);
      await patchZelto({ [key]: true }).catch(onError);
    };
    return (
      <DialogRow key={name} label={t(`${F}${label}`)} testId={`tray-icon-${name}`}>
        <Button
          size="small"
          variant="outlined"
          onClick={() => void click()}
          startIcon={on && previews[name] ? <img src={previews[name]} alt="" width={20} height={20} data-testid={`tray-preview-${name}`} /> : undefined}
        >
          {on ? t("shared.actions.clear") : t("settings.components.zelto.basic.actions.browse")}
        </Button>
      </DialogRow>
    );
  };

  const hoverOn = zelto?.enable_hover_jump_navigator ?? true;
  return (
    <SettingsDialog
      open={open}
      testId="layout-dialog"
      title={t("settings.components.zelto.layout.title")}
      width={450}
      disableOk
      cancelBtn={t("shared.actions.close")}
      onCancel={onClose}
    >
      <DialogRow label={t(`${F}preferSystemTitlebar`)}>
        <Switch
          inputProps={{ "aria-label": t(`${F}preferSystemTitlebar`) }}
          checked={decorated === true}
          onChange={() => void toggleDecorations()}
        />
      </DialogRow>
      {toggle("traffic_graph", "trafficGraph", true)}
      {toggle("enable_memory_usage", "memoryUsage", true)}
      {toggle("enable_group_icon", "proxyGroupIcon", true)}
      {toggle("pause_render_traffic_stats_on_blur", "pauseRenderTrafficStatsOnBlur", true)}
      {select("notice_position", "toastPosition", "top-right", 180, [
        ["top-right", `${O}toastPosition.topRight`],
        ["top-left", `${O}toastPosition.topLeft`],
        ["bottom-right", `${O}toastPosition.bottomRight`],
        ["bottom-left", `${O}toastPosition.bottomLeft`],
      ])}
      <DialogRow label={t(`${F}hoverNavigator`)} tooltip={t("settings.components.zelto.layout.tooltips.hoverNavigator")}>
        {guarded("enable_hover_jump_navigator", hoverOn, <Switch inputProps={{ "aria-label": t(`${F}hoverNavigator`) }} />, {
          valueProps: "checked",
          onFormat: (_: unknown, v: boolean) => v,
        })}
      </DialogRow>
      <DialogRow label={t(`${F}hoverNavigatorDelay`)} tooltip={t("settings.components.zelto.layout.tooltips.hoverNavigatorDelay")}>
        {guarded(
          "hover_jump_navigator_delay",
          typeof zelto?.hover_jump_navigator_delay === "number" ? zelto.hover_jump_navigator_delay : 280,
          <TextField
            size="small"
            type="number"
            sx={{ width: 120 }}
            disabled={!hoverOn}
            slotProps={{
              htmlInput: { min: 0, max: 5000, step: 20, "aria-label": t(`${F}hoverNavigatorDelay`) },
              input: { endAdornment: <Box component="span" sx={{ fontSize: 12, color: "text.secondary", ml: 0.5 }}>{t("shared.units.milliseconds")}</Box> },
            }}
          />,
          { waitTime: 400, onFormat: (e: { target: { value: string } }) => hoverDelay(e.target.value) },
        )}
      </DialogRow>
      {select("menu_icon", "navIcon", "monochrome", 140, [
        ["monochrome", `${O}icon.monochrome`],
        ["colorful", `${O}icon.colorful`],
        ["disable", `${O}icon.disable`],
      ])}
      {toggle("collapse_navbar", "collapseNavBar", false)}
      {select("tray_proxy_groups_display_mode", "proxyGroupsDisplayMode", "default", 140, [
        ["default", `${O}proxyGroupsDisplayMode.default`],
        ["inline", `${O}proxyGroupsDisplayMode.inline`],
        ["disable", `${O}proxyGroupsDisplayMode.disable`],
      ])}
      {toggle("tray_inline_outbound_modes", "showOutboundModesInline", false)}
      {TRAY_ICON_NAMES.map(trayRow)}
    </SettingsDialog>
  );
}

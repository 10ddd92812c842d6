// The TUN dialog over the runtime configuration's "tun": stack, device, routes, DNS hijack, MTU.
// Save sends the whole "tun" mapping and re-runs the enhancement; reset sends the defaults at once.
import { useState } from "react";
import { Button, ButtonGroup, Switch, TextField } from "@mui/material";
import { useTranslation } from "react-i18next";

import * as cmds from "@/services/cmds";
import { useClash } from "@/services/core-config";
import { runMutation } from "@/services/mutation";
import { showNotice } from "@/services/notice";
import {
  DEFAULT_TUN_FORM, TUN_STACKS, routeExcludeInvalid, tunFormFrom, tunValue, type TunForm,
} from "@/features/settings/api/tun-form";
import { ListTextEditor } from "@/features/settings/components/ListTextEditor";
import { useFillOnOpen } from "@/features/settings/hooks/use-fill-on-open";
import { SettingsDialog } from "@/features/settings/components/SettingsDialog";
import { SettingsRow } from "@/features/settings/components/SettingsSection";

export function TunDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const { clash, mutateClash, patchClash } = useClash();
  const [form, setForm] = useState<TunForm>(DEFAULT_TUN_FORM);

  useFillOnOpen(open, clash, (c) => setForm(tunFormFrom(c)));
  const set = (patch: Partial<TunForm>) => setForm((f) => ({ ...f, ...patch }));
  const invalid = routeExcludeInvalid(form);

  const send = async (tun: Record<string, unknown>) => {
    await patchClash({ tun });
    await mutateClash({ ...(clash ?? {}), tun }, false);
  };

  const save = async () => {
    if (invalid) {
      showNotice.error("settings.modals.tun.messages.invalidRouteExcludeAddress");
      return;
    }
    try {
      await send(tunValue(form));
    } catch (e) {
      showNotice.error(e);
      return;
    }
    onClose();
    showNotice.success("settings.modals.tun.messages.applied");
    try {
      await runMutation(() => cmds.enhanceProfiles(), { id: "enhance-profiles", errorNotice: false });
    } catch (e) {
      showNotice.error(e);
    }
  };

  const reset = async () => {
    setForm(DEFAULT_TUN_FORM);
    try {
      await send(tunValue(DEFAULT_TUN_FORM));
    } catch (e) {
      showNotice.error(e);
    }
  };

  return (
    <SettingsDialog
      open={open}
      testId="tun-dialog"
      title={t("settings.modals.tun.title")}
      titleActions={
        <Button size="small" variant="outlined" onClick={() => void reset()}>
          {t("shared.actions.resetToDefault")}
        </Button>
      }
      width={450}
      okBtn={t("shared.actions.save")}
      cancelBtn={t("shared.actions.cancel")}
      onOk={() => void save()}
      onCancel={onClose}
    >
      <SettingsRow label={t("settings.modals.tun.fields.stack")}>
        <ButtonGroup size="small">
          {TUN_STACKS.map(([label, value]) => (
            <Button
              key={value}
              variant={form.stack.toLowerCase() === value ? "contained" : "outlined"}
              sx={{ textTransform: "none", px: 1.2 }}
              onClick={() => set({ stack: value })}
            >
              {label}
            </Button>
          ))}
        </ButtonGroup>
      </SettingsRow>
      <SettingsRow label={t("settings.modals.tun.fields.device")}>
        <TextField size="small" sx={{ width: 250 }} placeholder="Mihomo" value={form.device} onChange={(e) => set({ device: e.target.value })} />
      </SettingsRow>
      <SettingsRow label={t("settings.modals.tun.fields.autoRoute")}>
        <Switch checked={form.autoRoute} onChange={(_e, v) => set({ autoRoute: v })} inputProps={{ "aria-label": "auto-route" }} />
      </SettingsRow>
      <SettingsRow label={t("settings.modals.tun.fields.strictRoute")}>
        <Switch checked={form.strictRoute} onChange={(_e, v) => set({ strictRoute: v })} />
      </SettingsRow>
      <SettingsRow label={t("settings.modals.tun.fields.autoDetectInterface")}>
        <Switch checked={form.autoDetectInterface} onChange={(_e, v) => set({ autoDetectInterface: v })} />
      </SettingsRow>
      <SettingsRow label={t("settings.modals.tun.fields.dnsHijack")}>
        <TextField
          size="small"
          sx={{ width: 250 }}
          placeholder={t("settings.modals.tun.tooltips.dnsHijack")}
          value={form.dnsHijack}
          onChange={(e) => set({ dnsHijack: e.target.value })}
        />
      </SettingsRow>
      <SettingsRow label={t("settings.modals.tun.fields.mtu")}>
        <TextField size="small" sx={{ width: 250 }} type="number" placeholder="1500" value={form.mtu} onChange={(e) => set({ mtu: e.target.value })} />
      </SettingsRow>
      <ListTextEditor
        value={form.routeExclude}
        separator=","
        placeholder="172.16.0.0/12"
        label={t("settings.modals.tun.fields.routeExcludeAddress")}
        disabled={!form.autoRoute}
        error={invalid}
        helperText={t(invalid ? "settings.modals.tun.messages.invalidRouteExcludeAddress" : "settings.modals.tun.messages.routeExcludeAddressHint")}
        onChange={(v) => set({ routeExclude: v })}
      />
    </SettingsDialog>
  );
}

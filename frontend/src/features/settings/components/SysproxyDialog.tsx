// The system-proxy dialog: host, PAC mode, guard and bypass list. Save checks the form, closes, and
// sends only the keys that changed; the OS records are read again afterwards.
import { useEffect, useMemo, useState } from "react";
import { Autocomplete, Box, Button, Chip, InputAdornment, Switch, TextField, Typography } from "@mui/material";
import { useTranslation } from "react-i18next";

import { BaseFieldset } from "@/components/base";
import * as cmds from "@/services/cmds";
import { useSystemData } from "@/services/app-data";
import { showNotice } from "@/services/notice";
import { useZelto } from "@/services/zelto";
import { DEFAULT_BYPASS, isValidBypass } from "@/features/settings/api/address-checks";
import {
  DEFAULT_PAC, bypassChecked, checkSysproxyForm, guardFieldValue, hostSuggestions, sysproxyFormFrom, sysproxyPatch,
  type SysproxyForm,
} from "@/features/settings/api/sysproxy-form";
import { useSystemProxyState } from "@/features/settings/hooks/use-system-proxy-state";
import { ListTextEditor } from "@/features/settings/components/ListTextEditor";
import { PacEditor } from "@/features/settings/components/PacEditor";
import { useFillOnOpen } from "@/features/settings/hooks/use-fill-on-open";
import { SettingsDialog } from "@/features/settings/components/SettingsDialog";
import { SettingsRow, TooltipIcon } from "@/features/settings/components/SettingsSection";

export function SysproxyDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const { zelto, mutateZelto, patchZelto } = useZelto();
  const { indicator, invalidateProxyState } = useSystemProxyState();
  const { systemProxyAddress } = useSystemData();
  const [form, setForm] = useState<SysproxyForm>(() => sysproxyFormFrom(zelto));
  const [suggestions, setSuggestions] = useState<string[]>(() => hostSuggestions(null, null));
  const [serverPort, setServerPort] = useState<number | null>(null);
  const [editingPac, setEditingPac] = useState(false);

  useEffect(() => {
    cmds.getEmbeddedServerPort().then(setServerPort, (e) => console.error("[sysproxy] reading the embedded server port failed:", e));
  }, []);

  useFillOnOpen(open, zelto, (z) => setForm(sysproxyFormFrom(z)));
  useEffect(() => {
    if (!open) return;
    let live = true;
    (async () => {
      const name = await cmds.getSystemHostname().catch(() => null);
      const nics = await cmds.getNetworkInterfacesInfo().catch(() => null);
      if (live) setSuggestions(hostSuggestions(name, nics));
    })();
    return () => {
      live = false;
    };
  }, [open]);

  const set = (patch: Partial<SysproxyForm>) => setForm((f) => ({ ...f, ...patch }));
  const pacUrl = serverPort === null ? "-" : `http://${form.host || "127.0.0.1"}:${serverPort}/commands/pac`;
  const bypassInvalid = useMemo(() => bypassChecked(form) && !isValidBypass(form.bypass), [form]);
  const off = !form.enable;

  const save = async () => {
    const problem = checkSysproxyForm(form);
    if (problem) {
      showNotice.error(problem);
      return;
    }
    onClose();
    const patch = sysproxyPatch(form, zelto);
    if (Object.keys(patch).length === 0) return;
    try {
      await mutateZelto((cur) => ({ ...cur, ...patch }));
      await patchZelto(patch);
      await invalidateProxyState().catch((e) => console.warn("[sysproxy] rereading the OS proxy failed:", e));
    } catch (e) {
      console.error("[sysproxy] saving the settings failed:", e);
      await mutateZelto().catch(() => undefined);
      showNotice.error(e);
    }
  };

  return (
    <SettingsDialog
      open={open}
      testId="sysproxy-dialog"
      title={t("settings.modals.sysproxy.title")}
      width={450}
      maxHeight={565}
      okBtn={t("shared.actions.save")}
      cancelBtn={t("shared.actions.cancel")}
      onOk={() => void save()}
      onCancel={onClose}
    >
      <BaseFieldset label={t("settings.modals.sysproxy.fieldsets.currentStatus")} padding="4px 10px">
        <Row label={t("settings.modals.sysproxy.fields.enableStatus")}>
          <Typography data-testid="sysproxy-status">{t(indicator ? "shared.statuses.enabled" : "shared.statuses.disabled")}</Typography>
        </Row>
        {form.pac ? (
          <Row label={t("settings.modals.sysproxy.fields.pacUrl")}>
            <Typography data-testid="sysproxy-pac-url">{pacUrl}</Typography>
          </Row>
        ) : (
          <Row label={t("settings.modals.sysproxy.fields.serverAddr")}>
            <Typography data-testid="sysproxy-server">{systemProxyAddress}</Typography>
          </Row>
        )}
      </BaseFieldset>
      <Row label={t("settings.modals.sysproxy.fields.proxyHost")}>
        <Autocomplete
          freeSolo
          size="small"
          options={suggestions}
          inputValue={form.host}
          onInputChange={(_e, v) => set({ host: v })}
          sx={{ width: 150 }}
          renderInput={(params) => <TextField {...params} placeholder="127.0.0.1" inputProps={{ ...params.inputProps, "aria-label": "proxy-host" }} />}
        />
      </Row>
      <Row label={t("settings.modals.sysproxy.fields.usePacMode")}>
        <Switch checked={form.pac} disabled={off} onChange={(_e, v) => set({ pac: v })} inputProps={{ "aria-label": "use-pac" }} />
      </Row>
      <Row label={t("settings.modals.sysproxy.fields.proxyGuard")} extra={<TooltipIcon title={t("settings.modals.sysproxy.tooltips.proxyGuard")} />}>
        <Switch checked={form.guard} disabled={off} onChange={(_e, v) => set({ guard: v })} />
      </Row>
      <Row label={t("settings.modals.sysproxy.fields.guardDuration")}>
        <TextField
          size="small"
          disabled={off}
          value={String(form.guardDuration)}
          onChange={(e) => set({ guardDuration: guardFieldValue(e.target.value) })}
          sx={{ width: 100 }}
          inputProps={{ "aria-label": "guard-duration" }}
          InputProps={{ endAdornment: <InputAdornment position="end">s</InputAdornment> }}
        />
      </Row>
      {!form.pac && (
        <>
          <Row label={t("settings.modals.sysproxy.fields.alwaysUseDefaultBypass")}>
            <Switch
              checked={form.useDefaultBypass}
              disabled={off}
              inputProps={{ "aria-label": "default-bypass" }}
              onChange={(_e, v) => set(!v && form.bypass === "" ? { useDefaultBypass: v, bypass: DEFAULT_BYPASS } : { useDefaultBypass: v })}
            />
          </Row>
          <Row label={t("settings.modals.sysproxy.fields.enableBypassCheck")}>
            <Switch checked={form.bypassCheck} disabled={off} onChange={(_e, v) => set({ bypassCheck: v })} inputProps={{ "aria-label": "bypass-check" }} />
          </Row>
          {form.useDefaultBypass ? (
            <Box sx={{ py: 1 }}>
              <Typography sx={{ fontSize: 14, mb: 0.5 }}>{t("settings.modals.sysproxy.fields.bypass")}</Typography>
              <Box sx={{ display: "flex", flexWrap: "wrap", gap: 0.5 }}>
                {DEFAULT_BYPASS.split(";").map((e) => (
                  <Chip key={e} size="small" label={e} />
                ))}
              </Box>
            </Box>
          ) : (
            <ListTextEditor
              value={form.bypass}
              separator=";"
              placeholder="localhost"
              label={t("settings.modals.sysproxy.fields.proxyBypass")}
              error={bypassInvalid}
              helperText={bypassInvalid ? t("settings.modals.sysproxy.messages.invalidBypass") : undefined}
              disabled={off}
              onChange={(v) => set({ bypass: v })}
            />
          )}
        </>
      )}
      {form.pac && (
        <Row label={t("settings.modals.sysproxy.fields.pacScriptContent")}>
          <Button variant="outlined" size="small" onClick={() => setEditingPac(true)}>
            {t("settings.modals.sysproxy.actions.editPac")}
          </Button>
        </Row>
      )}
      <PacEditor
        open={editingPac}
        title={t("settings.modals.sysproxy.actions.editPac")}
        initial={form.pacContent}
        onSave={(text) => set({ pacContent: text.trim() === "" ? DEFAULT_PAC : text })}
        onClose={() => setEditingPac(false)}
      />
    </SettingsDialog>
  );
}

function Row(props: { label: string; extra?: React.ReactNode; children: React.ReactNode }) {
  return (
    <SettingsRow label={props.label} extra={props.extra}>
      {props.children}
    </SettingsRow>
  );
}

// The DNS override dialog: the document {"dns", "hosts"} as a form or as YAML text, kept in step,
// saved, checked by the core and applied at once when the override is on for the current profile.
// A document the core refuses stays saved and the dialog stays open with the core's error.
import { useMemo, useState } from "react";
import {
  Alert, Box, Button, MenuItem, Select, Switch, TextField, Typography, useMediaQuery, useTheme,
} from "@mui/material";
import { useTranslation } from "react-i18next";
import { parse, stringify } from "yaml";

import { CodeEditor, baseEditorOptions } from "@/components/editor";
import { revalidateKeys } from "@/services/cache";
import * as cmds from "@/services/cmds";
import i18n from "@/services/i18n";
import { runMutation, useLockFn } from "@/services/mutation";
import { showNotice } from "@/services/notice";
import {
  defaultDnsDocument, documentFromForm, formFromDocument, validationMessage, type DnsDocument, type DnsForm,
} from "@/features/settings/api/dns-document";
import { useFillOnOpen } from "@/features/settings/hooks/use-fill-on-open";
import { SettingsDialog } from "@/features/settings/components/SettingsDialog";
import { SettingsRow } from "@/features/settings/components/SettingsSection";

const L = "settings.modals.dns.";

/** The document as the advanced text shows it: every text quoted. */
export const dnsYaml = (doc: DnsDocument) => stringify(doc, { defaultStringType: "QUOTE_DOUBLE", defaultKeyType: "PLAIN" });

const isMapping = (v: unknown): v is DnsDocument => !!v && typeof v === "object" && !Array.isArray(v);

type Kind = ["switch"] | ["text", number, string] | ["select", number, string[]] | ["lines", number, number, string];
const GENERAL: [keyof DnsForm, Kind, boolean][] = [
  ["enable", ["switch"], false],
  ["listen", ["text", 150, ":53"], false],
  ["enhancedMode", ["select", 150, ["fake-ip", "redir-host"]], false],
  ["fakeIpRange", ["text", 150, "198.18.0.1/16"], false],
  ["fakeIpRange6", ["text", 200, "fdfe:dcba:9876::1/64"], false],
  ["fakeIpFilterMode", ["select", 150, ["blacklist", "whitelist"]], false],
  ["ipv6", ["switch"], true],
  ["preferH3", ["switch"], true],
  ["respectRules", ["switch"], true],
  ["useHosts", ["switch"], true],
  ["useSystemHosts", ["switch"], true],
  ["directPolicy", ["switch"], true],
  ["defaultNameserver", ["lines", 2, 3, "system, 223.6.6.6, 8.8.8.8"], true],
  ["nameserver", ["lines", 2, 4, "8.8.8.8, https://doh.pub/dns-query"], true],
  ["fallback", ["lines", 2, 4, "https://dns.google/dns-query, https://1.1.1.1/dns-query"], true],
  ["proxy", ["lines", 2, 3, "https://doh.pub/dns-query"], true],
  ["directNameserver", ["lines", 2, 3, "system, 223.6.6.6"], true],
  ["fakeIpFilter", ["lines", 2, 4, "*.lan, *.local, +.msftconnecttest.com"], true],
  ["nameserverPolicy", ["lines", 2, 4, "+.example.com=1.1.1.1;8.8.8.8"], true],
];
const FALLBACK: [keyof DnsForm, Kind, boolean][] = [
  ["geoipFiltering", ["switch"], true],
  ["geoipCode", ["text", 100, "CN"], false],
  ["fallbackIpCidr", ["lines", 2, 3, "240.0.0.0/4, 0.0.0.0/32"], true],
  ["fallbackDomain", ["lines", 2, 3, "+.google.com, +.youtube.com"], true],
];
const HOSTS: [keyof DnsForm, Kind, boolean][] = [
  ["hosts", ["lines", 2, 4, "intranet.lan=10.0.0.5, mirror.lan=10.0.0.6;10.0.0.7, alias.lan=intranet.lan"], true],
];

export function DnsDialog(props: { open: boolean; onClose: () => void; overrideOn: boolean; profileName?: string }) {
  const { open, onClose, overrideOn, profileName = "" } = props;
  const { t } = useTranslation();
  const dark = useTheme().palette.mode === "dark";
  const wide = useMediaQuery("(min-width:1500px)");
  const [advanced, setAdvanced] = useState(false);
  const [form, setForm] = useState<DnsForm>(() => formFromDocument(defaultDnsDocument()));
  const [text, setText] = useState(() => dnsYaml(defaultDnsDocument()));

  const fill = (doc: DnsDocument, regenerate = true) => {
    const next = formFromDocument(doc);
    setForm(next);
    if (regenerate) setText(dnsYaml(documentFromForm(next)));
  };

  useFillOnOpen(open, true, () => {
    cmds.getDnsConfigContent().then(
      (content) => {
        const doc = typeof content === "string" ? parse(content) : null;
        fill(isMapping(doc) ? doc : defaultDnsDocument());
      },
      (e) => {
        console.error("[dns] reading the DNS document failed:", e);
        fill(defaultDnsDocument());
      },
    );
  });

  const change = (patch: Partial<DnsForm>) => {
    const next = { ...form, ...patch };
    setForm(next);
    setText(dnsYaml(documentFromForm(next)));
  };

  const toggleMode = () => {
    if (!advanced) {
      setText(dnsYaml(documentFromForm(form)));
      setAdvanced(true);
      return;
    }
    let doc: unknown;
    try {
      doc = parse(text);
    } catch {
      showNotice.error(`${L}errors.invalidYaml`);
      return;
    }
    if (!isMapping(doc)) {
      showNotice.error(`${L}errors.invalidYaml`);
      return;
    }
    fill(doc, false);
    setAdvanced(false);
  };

  const save = useLockFn(async () => {
    try {
      let doc: DnsDocument;
      if (advanced) {
        const parsed = parse(text);
        if (!isMapping(parsed)) throw new Error(i18n.t(`${L}errors.invalid`));
        doc = parsed;
      } else doc = documentFromForm(form);
      const saved = await runMutation(() => cmds.saveDnsConfig(doc), { id: "save-dns-config", errorNotice: false });
      if (!saved.ok) return;
      const check = await cmds.validateDnsConfig();
      if (check?.status !== "valid") {
        showNotice.error(`${L}messages.configError`, validationMessage(check ?? { status: "" }));
        return;
      }
      if (overrideOn) {
        await runMutation(() => cmds.applyDnsConfig(true), { id: "apply-dns-config", errorNotice: false });
        await revalidateKeys([["getRuntimeConfig"]]);
      }
      onClose();
      showNotice.success(`${L}messages.saved`);
    } catch (e) {
      showNotice.error(`${L}messages.configError`, e);
    }
  });

  const options = useMemo(() => ({ ...baseEditorOptions(), minimap: { enabled: wide }, automaticLayout: true }), [wide]);

  const rows = (fields: [keyof DnsForm, Kind, boolean][]) =>
    fields.map(([field, kind, described]) => {
      const label = described ? t(`${L}fields.${field}.label`) : t(`${L}fields.${field}`);
      const secondary = described ? t(`${L}fields.${field}.description`) : undefined;
      const value = form[field] as string | boolean;
      const aria = { "aria-label": `dns-${field}` };
      let control;
      if (kind[0] === "switch") control = <Switch edge="end" checked={value as boolean} inputProps={aria} onChange={(_e, v) => change({ [field]: v })} />;
      else if (kind[0] === "text")
        control = <TextField size="small" sx={{ width: kind[1] }} placeholder={kind[2]} value={value} inputProps={aria} onChange={(e) => change({ [field]: e.target.value })} />;
      else if (kind[0] === "select")
        control = (
          <Select size="small" sx={{ width: kind[1] }} value={value} inputProps={aria} onChange={(e) => change({ [field]: e.target.value })}>
            {kind[2].map((o) => <MenuItem key={o} value={o}>{o}</MenuItem>)}
          </Select>
        );
      else
        return (
          <Box key={field} sx={{ py: 0.5 }}>
            <Typography sx={{ fontSize: 14 }}>{label}</Typography>
            {secondary && <Typography sx={{ fontSize: 12, color: "text.secondary" }}>{secondary}</Typography>}
            <TextField fullWidth multiline minRows={kind[1]} maxRows={kind[2]} size="small" placeholder={kind[3]} value={value} inputProps={aria}
              onChange={(e) => change({ [field]: e.target.value })} />
          </Box>
        );
      return (
        <SettingsRow key={field} label={label} secondary={secondary}>
          {control}
        </SettingsRow>
      );
    });

  return (
    <SettingsDialog
      open={open}
      testId="dns-dialog"
      title={t(`${L}dialog.title`)}
      titleActions={
        <>
          <Button size="small" variant="outlined" color="warning" onClick={() => fill(defaultDnsDocument())}>
            {t("shared.actions.resetToDefault")}
          </Button>
          <Button size="small" variant="contained" onClick={toggleMode}>
            {t(advanced ? "shared.editorModes.visualization" : "shared.editorModes.advanced")}
          </Button>
        </>
      }
      width={550}
      disableEnforceFocus={advanced}
      okBtn={t("shared.actions.save")}
      cancelBtn={t("shared.actions.cancel")}
      onOk={() => void save()}
      onCancel={onClose}
    >
      <Alert severity="info" sx={{ mb: 1 }}>{t(`${L}dialog.profileScope`, { name: profileName })}</Alert>
      <Typography sx={{ fontStyle: "italic", fontSize: 13, color: "warning.main", mb: 1 }}>{t(`${L}dialog.warning`)}</Typography>
      {advanced ? (
        <Box sx={{ height: 460 }} data-testid="dns-yaml">
          <CodeEditor language="yaml" path="dns_config.yaml" value={text} theme={dark ? "dark" : "light"} options={options} onChange={setText} />
        </Box>
      ) : (
        <>
          <Typography sx={{ fontWeight: 700, mt: 1 }}>{t(`${L}sections.general`)}</Typography>
          {rows(GENERAL)}
          <Typography sx={{ fontWeight: 700, mt: 2 }}>{t(`${L}sections.fallbackFilter`)}</Typography>
          {rows(FALLBACK)}
          <Typography sx={{ fontWeight: 700, mt: 2 }}>{t(`${L}sections.hosts`)}</Typography>
          {rows(HOSTS)}
        </>
      )}
    </SettingsDialog>
  );
}

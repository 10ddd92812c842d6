// The proxy groups editor: a form of the proxy-group keys builds group records put before or after
// the profile's own groups; profile groups can be marked for deletion. Saving from the visual mode
// writes the lists afresh.
import { useEffect, useMemo, useState } from "react";
import { Autocomplete, Box, Button, Chip, FormControlLabel, InputAdornment, MenuItem, Switch, TextField, Typography } from "@mui/material";
import { useTranslation } from "react-i18next";

import * as cmds from "@/services/cmds";
import { showNotice } from "@/services/notice";
import { BUILT_IN_POLICIES, keysOnce } from "@/features/profiles/api/rule-builder";
import { deleteNames, parseYamlSafe, readSource, seqMapOf, writeSeqMap, yamlDoc, type SeqMap } from "@/features/profiles/api/seq-map";
import { useIconCache } from "@/features/profiles/hooks/use-icon-cache";
import { VisualEditorFrame, useSeqMapEditor } from "@/features/profiles/components/VisualEditorFrame";
import type { CompanionEditorProps } from "@/features/profiles/components/RulesEditorViewer";

type Group = Record<string, unknown>;
type Doc = Record<string, unknown>;

export const GROUP_TYPES = ["select", "url-test", "fallback", "load-balance", "relay"];
export const PROXY_TYPES = [
  "Direct", "Reject", "RejectDrop", "Compatible", "Pass", "Dns", "Shadowsocks", "ShadowsocksR", "Snell", "Socks5", "Http", "Vmess", "Vless",
  "Trojan", "Hysteria", "Hysteria2", "WireGuard", "Tuic", "Mieru", "Masque", "AnyTLS", "Sudoku", "Relay", "Selector", "Fallback", "URLTest",
  "LoadBalance", "Ssh",
];
const DEFAULTS: Group = { type: "select", name: "", interval: 300, timeout: 5000, "max-failed-times": 5, lazy: true };

const nameOf = (g: unknown) => {
  const name = g && typeof g === "object" ? (g as { name?: unknown }).name : typeof g === "string" ? g : undefined;
  return typeof name === "string" && name ? name : null;
};
const groupsOf = (v: unknown[]) => v.filter((g): g is Group => !!g && typeof g === "object");
const normalise = (m: SeqMap): SeqMap<Group> => ({ prepend: groupsOf(m.prepend), append: groupsOf(m.append), delete: deleteNames(m.delete) });

/** Proxy-name choices: the built-in policies, the groups in their final order, then the proxies; each once. */
export function proxyChoices(lists: SeqMap<Group>, ownGroups: unknown[], proxies: SeqMap | null, ownProxies: unknown[]): string[] {
  const out: string[] = [];
  const add = (n: string | null) => n && !out.includes(n) && out.push(n);
  BUILT_IN_POLICIES.forEach(add);
  lists.prepend.forEach((g) => add(nameOf(g)));
  ownGroups.forEach((g) => !lists.delete.includes(nameOf(g) ?? "") && add(nameOf(g)));
  lists.append.forEach((g) => add(nameOf(g)));
  const deleted = (proxies?.delete ?? []).map(String);
  (proxies?.prepend ?? []).forEach((p) => add(nameOf(p)));
  ownProxies.forEach((p) => !deleted.includes(nameOf(p) ?? "") && add(nameOf(p)));
  (proxies?.append ?? []).forEach((p) => add(nameOf(p)));
  return out;
}

function GroupIcon({ icon, name }: { icon: string; name: string }) {
  const http = icon.startsWith("http");
  const cached = useIconCache({ icon: http ? icon : "", cacheKey: name.replace(/\s+/g, ""), enabled: http });
  const src = http ? (cached as { data?: string })?.data || icon : icon.startsWith("data") ? icon : icon.startsWith("<svg") ? `data:image/svg+xml;charset=utf-8,${encodeURIComponent(icon)}` : "";
  return src ? <Box component="img" src={src} alt="" sx={{ width: 32, borderRadius: 1 }} /> : null;
}

export function GroupsEditorViewer({ profileUid, property, mergeUid, proxiesUid, onSave, onClose }: CompanionEditorProps) {
  const { t } = useTranslation();
  const editor = useSeqMapEditor<Group>(property, normalise);
  const [profile, setProfile] = useState<Doc>({});
  const [proxies, setProxies] = useState<SeqMap | null>(null);
  const [merges, setMerges] = useState<Doc[]>([]);
  const [interfaces, setInterfaces] = useState<string[]>([]);
  const [form, setForm] = useState<Group>(DEFAULTS);

  useEffect(() => {
    void Promise.all([readSource(profileUid), readSource(proxiesUid), readSource(mergeUid), readSource("Merge")]).then(([p, x, m, gm]) => {
      setProfile(yamlDoc(p));
      setProxies(seqMapOf(parseYamlSafe(x)));
      setMerges([yamlDoc(m), yamlDoc(gm)]);
    });
    cmds.getNetworkInterfaces().then((names) => setInterfaces(Array.isArray(names) ? names : []), () => setInterfaces([]));
  }, [profileUid, proxiesUid, mergeUid]);

  const ownGroups = useMemo(() => (Array.isArray(profile["proxy-groups"]) ? profile["proxy-groups"] : []), [profile]);
  const original = useMemo(() => groupsOf(ownGroups), [ownGroups]);
  const { lists } = editor.state;
  const names = useMemo(
    () => proxyChoices(lists, ownGroups, proxies, Array.isArray(profile.proxies) ? profile.proxies : []),
    [lists, ownGroups, proxies, profile],
  );
  const providers = useMemo(() => keysOnce(profile["proxy-providers"], merges[0]?.["proxy-providers"], merges[1]?.["proxy-providers"]), [profile, merges]);

  const set = (key: string, value: unknown) => setForm((f) => {
    const next = { ...f };
    if (value === undefined || value === "" || (Array.isArray(value) && value.length === 0)) delete next[key];
    else next[key] = value;
    return next;
  });
  const add = (where: "prepend" | "append") => {
    const name = String(form.name ?? "");
    if (!name) return showNotice.error("profiles.modals.groupsEditor.errors.nameRequired");
    const taken = [...(where === "prepend" ? lists.prepend : lists.append), ...original].some((g) => nameOf(g) === name);
    if (taken) return showNotice.error("profiles.modals.groupsEditor.errors.nameExists");
    editor.state.setLists((l) => (where === "prepend" ? { ...l, prepend: [{ ...form }, ...l.prepend] } : { ...l, append: [...l.append, { ...form }] }));
  };

  const label = (key: string) => t(`profiles.modals.groupsEditor.${key}`);
  const number = (key: string, fieldLabel: string, placeholder?: string, unit?: string) => (
    <TextField size="small" type="number" label={fieldLabel} placeholder={placeholder}
      value={form[key] === DEFAULTS[key] || form[key] === undefined ? "" : String(form[key])}
      onChange={(e) => set(key, e.target.value === "" ? DEFAULTS[key] : Number.parseInt(e.target.value, 10))}
      InputProps={unit ? { endAdornment: <InputAdornment position="end">{t(unit)}</InputAdornment> } : undefined} />
  );
  const text = (key: string, fieldLabel: string, placeholder?: string) => (
    <TextField size="small" label={fieldLabel} placeholder={placeholder} value={String(form[key] ?? "")} error={key === "name" && !form.name}
      onChange={(e) => set(key, e.target.value)} inputProps={{ "data-testid": `group-${key}` }} />
  );
  const multi = (key: string, fieldLabel: string, options: string[], joined = false) => (
    <Autocomplete multiple size="small" options={options}
      value={joined ? String(form[key] ?? "").split("|").filter(Boolean) : ((form[key] as string[] | undefined) ?? [])}
      onChange={(_, v) => set(key, joined ? v.join("|") : v)} renderInput={(p) => <TextField {...p} label={fieldLabel} />} />
  );
  const toggle = (key: string, fieldLabel: string) => (
    <FormControlLabel label={fieldLabel} control={<Switch checked={!!form[key]} onChange={(_, v) => set(key, v)} />} />
  );

  const formView = (
    <>
      <TextField select size="small" label={label("fields.type")} value={String(form.type)} onChange={(e) => set("type", e.target.value)}>
        {GROUP_TYPES.map((g) => <MenuItem key={g} value={g}>{t(`proxies.components.enums.strategies.${g}`)}</MenuItem>)}
      </TextField>
      {text("name", label("fields.name"))}
      {text("icon", label("fields.icon"))}
      {multi("proxies", label("fields.proxies"), names)}
      {multi("use", label("fields.provider"), providers)}
      {text("url", label("fields.healthCheckUrl"), "https://cp.cloudflare.com/generate_204")}
      {number("expected-status", label("fields.expectedStatus"), "*")}
      {number("interval", label("fields.interval"), "300", "shared.units.seconds")}
      {number("timeout", t("shared.labels.timeout"), "5000", "shared.units.milliseconds")}
      {number("max-failed-times", label("fields.maxFailedTimes"), "5")}
      <TextField select size="small" label={label("fields.interfaceName")} value={String(form["interface-name"] ?? "")} onChange={(e) => set("interface-name", e.target.value)}>
        {interfaces.map((n) => <MenuItem key={n} value={n}>{n}</MenuItem>)}
      </TextField>
      {number("routing-mark", label("fields.routingMark"))}
      {text("filter", label("fields.filter"))}
      {text("exclude-filter", label("fields.excludeFilter"))}
      {multi("exclude-type", label("fields.excludeType"), PROXY_TYPES, true)}
      <Box sx={{ display: "flex", flexWrap: "wrap" }}>
        {toggle("include-all", label("fields.includeAll"))}
        {toggle("include-all-proxies", label("fields.includeAllProxies"))}
        {toggle("include-all-providers", label("fields.includeAllProviders"))}
        {toggle("lazy", label("toggles.lazy"))}
        {toggle("disable-udp", label("toggles.disableUdp"))}
        {toggle("hidden", label("toggles.hidden"))}
      </Box>
      <Box sx={{ display: "flex", gap: 1 }}>
        <Button fullWidth variant="contained" onClick={() => add("prepend")}>{label("actions.prepend")}</Button>
        <Button fullWidth variant="contained" onClick={() => add("append")}>{label("actions.append")}</Button>
      </Box>
    </>
  );

  if (editor.state.loading) return null;
  return (
    <VisualEditorFrame
      title={label("title")}
      uid={property}
      editor={editor}
      original={original}
      keyOf={nameOf}
      form={formView}
      onSave={onSave}
      onClose={onClose}
      textToSave={() => (editor.state.visual ? writeSeqMap(lists as SeqMap) : editor.state.text)}
      renderRow={(row) => (
        <>
          {typeof row.item.icon === "string" && <GroupIcon icon={row.item.icon} name={row.key} />}
          <Typography noWrap sx={{ flex: 1, fontSize: 14 }}>{row.key}</Typography>
          <Chip size="small" variant="outlined" label={String(row.item.type ?? "")} />
        </>
      )}
    />
  );
}

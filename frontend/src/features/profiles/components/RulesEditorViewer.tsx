// The rules editor: builds rule strings from a type, its content, a policy and no-resolve, and puts
// them before or after the profile's own rules; profile rules can be marked for deletion.
import { useEffect, useMemo, useState } from "react";
import { Box, Button, Chip, FormControlLabel, IconButton, MenuItem, Switch, TextField, Typography } from "@mui/material";
import VerticalAlignBottomRoundedIcon from "@mui/icons-material/VerticalAlignBottomRounded";
import VerticalAlignTopRoundedIcon from "@mui/icons-material/VerticalAlignTopRounded";
import { useTranslation } from "react-i18next";

import { showNotice } from "@/services/notice";
import {
  BUILT_IN_POLICIES, RULE_TYPES, appendOnce, buildRule, keysOnce, prependOnce, splitRule,
} from "@/features/profiles/api/rule-builder";
import { deleteNames, parseYamlSafe, readSource, seqMapOf, yamlDoc, type SeqMap } from "@/features/profiles/api/seq-map";
import { VisualEditorFrame, useSeqMapEditor, type EntryRow } from "@/features/profiles/components/VisualEditorFrame";

type Doc = Record<string, unknown>;
const stringsOf = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
const nameOf = (g: unknown) => (g && typeof g === "object" ? (g as { name?: unknown }).name : g);

export interface CompanionEditorProps {
  profileUid: string;
  property: string;
  mergeUid?: string;
  groupsUid?: string;
  proxiesUid?: string;
  onSave?: (before: string, after: string) => void;
  onClose: () => void;
}

const normaliseRules = (m: SeqMap): SeqMap<string> => ({ prepend: stringsOf(m.prepend), append: stringsOf(m.append), delete: m.delete });

export function RulesEditorViewer({ profileUid, property, mergeUid, groupsUid, onSave, onClose }: CompanionEditorProps) {
  const { t } = useTranslation();
  const editor = useSeqMapEditor<string>(property, normaliseRules, (e) => showNotice.error(e ?? "YAML dump error"));
  const [profile, setProfile] = useState<Doc>({});
  const [groups, setGroups] = useState<SeqMap | null>(null);
  const [merges, setMerges] = useState<Doc[]>([]);
  const [typeName, setTypeName] = useState(RULE_TYPES[0].name);
  const [content, setContent] = useState("");
  const [policy, setPolicy] = useState("DIRECT");
  const [noResolve, setNoResolve] = useState(false);

  useEffect(() => {
    void Promise.all([readSource(profileUid), readSource(groupsUid), readSource(mergeUid), readSource("Merge")]).then(([p, g, m, gm]) => {
      setProfile(yamlDoc(p));
      setGroups(seqMapOf(parseYamlSafe(g)));
      setMerges([yamlDoc(m), yamlDoc(gm)]);
    });
  }, [profileUid, groupsUid, mergeUid]);

  const original = useMemo(() => stringsOf(profile.rules), [profile]);
  const policies = useMemo(() => {
    const deleted = deleteNames(groups?.delete ?? []);
    const own = (Array.isArray(profile["proxy-groups"]) ? profile["proxy-groups"] : []).filter((g) => !deleted.includes(String(nameOf(g))));
    return [...BUILT_IN_POLICIES, ...[...(groups?.prepend ?? []), ...own, ...(groups?.append ?? [])].map((g) => String(nameOf(g)))];
  }, [profile, groups]);
  const providers = useMemo(() => keysOnce(profile["rule-providers"], merges[0]?.["rule-providers"], merges[1]?.["rule-providers"]), [profile, merges]);
  const subRules = useMemo(() => keysOnce(profile["sub-rules"], merges[0]?.["sub-rules"], merges[1]?.["sub-rules"]), [profile, merges]);

  const type = RULE_TYPES.find((r) => r.name === typeName) ?? RULE_TYPES[0];
  const add = (where: "prepend" | "append") => {
    const built = buildRule(type, content, policy, noResolve);
    if ("error" in built) return showNotice.error(built.error);
    editor.state.setLists((l) => ({ ...l, [where]: where === "prepend" ? prependOnce(l.prepend, built.rule) : appendOnce(l.append, built.rule) }));
  };

  const move = (row: EntryRow<string>) =>
    editor.state.setLists((l) =>
      row.category === "prepend"
        ? { ...l, prepend: l.prepend.filter((r) => r !== row.key), append: appendOnce(l.append, row.key) }
        : { ...l, append: l.append.filter((r) => r !== row.key), prepend: appendOnce(l.prepend, row.key) },
    );

  const form = (
    <>
      <TextField select size="small" label={t("rules.modals.editor.form.labels.type")} value={typeName} onChange={(e) => setTypeName(e.target.value)}
        inputProps={{ "data-testid": "rule-type" }}>
        {RULE_TYPES.map((r) => (
          <MenuItem key={r.name} value={r.name}>{`${r.name} — ${t(`rules.modals.editor.ruleTypes.${r.name}`)}`}</MenuItem>
        ))}
      </TextField>
      {type.content === "rule-set" || type.content === "sub-rule" ? (
        <TextField select size="small" label={t("rules.modals.editor.form.labels.content")} value={content} onChange={(e) => setContent(e.target.value)}>
          {(type.content === "rule-set" ? providers : subRules).map((n) => <MenuItem key={n} value={n}>{n}</MenuItem>)}
        </TextField>
      ) : (
        type.content && (
          <TextField size="small" label={t("rules.modals.editor.form.labels.content")} value={content} placeholder={type.example} error={!content}
            onChange={(e) => setContent(e.target.value)} inputProps={{ autoCorrect: "off", autoCapitalize: "off", spellCheck: false, "data-testid": "rule-content" }} />
        )
      )}
      <TextField select size="small" label={t("rules.modals.editor.form.labels.proxyPolicy")} value={policy} onChange={(e) => setPolicy(e.target.value)}>
        {policies.map((p, i) => (
          <MenuItem key={`${p}-${i}`} value={p}>{BUILT_IN_POLICIES.includes(p) && i < 4 ? t(`proxies.components.enums.policies.${p}`) : p}</MenuItem>
        ))}
      </TextField>
      {type.noResolve && (
        <FormControlLabel label={t("rules.modals.editor.form.toggles.noResolve")} control={<Switch checked={noResolve} onChange={(_, v) => setNoResolve(v)} />} />
      )}
      <Box sx={{ display: "flex", gap: 1 }}>
        <Button fullWidth variant="contained" onClick={() => add("prepend")}>{t("rules.modals.editor.form.actions.prependRule")}</Button>
        <Button fullWidth variant="contained" onClick={() => add("append")}>{t("rules.modals.editor.form.actions.appendRule")}</Button>
      </Box>
    </>
  );

  if (editor.state.loading) return null;
  return (
    <VisualEditorFrame
      title={t("rules.modals.editor.title")}
      uid={property}
      editor={editor}
      original={original}
      keyOf={(r) => r}
      form={form}
      onSave={onSave}
      onClose={onClose}
      renderRow={(row) => {
        const parts = splitRule(row.key);
        return (
          <>
            <Chip size="small" variant="outlined" label={parts.type} />
            <Typography noWrap sx={{ flex: 1, fontSize: 14 }}>{parts.content}</Typography>
            <Typography noWrap sx={{ fontSize: 13, color: "text.secondary" }}>{parts.policy}</Typography>
          </>
        );
      }}
      rowActions={(row) => (
        <IconButton size="small" aria-label={row.category === "prepend" ? "to the end" : "to the beginning"} onPointerDown={(e) => e.stopPropagation()} onClick={() => move(row)}>
          {row.category === "prepend" ? <VerticalAlignBottomRoundedIcon fontSize="small" /> : <VerticalAlignTopRoundedIcon fontSize="small" />}
        </IconButton>
      )}
    />
  );
}

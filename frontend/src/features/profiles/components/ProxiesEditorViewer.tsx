// The proxies editor: share links, one a line (or a Base64 block of them), become proxy records put
// before or after the profile's own proxies; profile proxies can be marked for deletion.
import { useEffect, useMemo, useState } from "react";
import { Box, Button, Chip, TextField, Typography } from "@mui/material";
import { useTranslation } from "react-i18next";

import * as cmds from "@/services/cmds";
import { parseUri, type ProxyRecord } from "@/features/profiles/api/parse-uri";
import { parseYamlSafe, type SeqMap } from "@/features/profiles/api/seq-map";
import { VisualEditorFrame, useSeqMapEditor } from "@/features/profiles/components/VisualEditorFrame";
import type { CompanionEditorProps } from "@/features/profiles/components/RulesEditorViewer";

const BATCH = 50;
const nameOf = (p: unknown) => {
  const name = p && typeof p === "object" ? (p as { name?: unknown }).name : undefined;
  return typeof name === "string" && name ? name : null;
};
const records = (v: unknown[]) => v.filter((p): p is ProxyRecord => !!p && typeof p === "object");
const normalise = (m: SeqMap): SeqMap<ProxyRecord> => ({ prepend: records(m.prepend), append: records(m.append), delete: m.delete });

/** A Base64 block decoded byte by byte to characters; the text itself when it is not Base64. */
function base64Block(text: string): string {
  try {
    return atob(text.replace(/\s+/g, ""));
  } catch {
    return text;
  }
}

/** Share links to records, 50 lines per task; failed lines and repeated names are skipped. */
export async function importLinks(text: string): Promise<ProxyRecord[]> {
  const lines = base64Block(text).trim().split("\n");
  const out: ProxyRecord[] = [];
  const names = new Set<string>();
  for (let i = 0; i < lines.length; i += BATCH) {
    if (i > 0) await new Promise((r) => setTimeout(r, 0));
    for (const line of lines.slice(i, i + BATCH)) {
      try {
        const proxy = parseUri(line.trim());
        const name = String(proxy.name);
        if (names.has(name)) continue;
        names.add(name);
        out.push(proxy);
      } catch (e) {
        console.warn("[ProxiesEditorViewer] parseUri failed for line:", line, e);
      }
    }
  }
  return out;
}

export function ProxiesEditorViewer({ profileUid, property, onSave, onClose }: CompanionEditorProps) {
  const { t } = useTranslation();
  const editor = useSeqMapEditor<ProxyRecord>(property, normalise);
  const [profile, setProfile] = useState<unknown[]>([]);
  const [links, setLinks] = useState("");

  useEffect(() => {
    void cmds.readProfileFile(profileUid).then(
      (text) => {
        const r = parseYamlSafe(text);
        const proxies = r.kind === "parsed" && r.value && typeof r.value === "object" ? (r.value as { proxies?: unknown }).proxies : undefined;
        setProfile(Array.isArray(proxies) ? proxies : []);
      },
      () => setProfile([]),
    );
  }, [profileUid]);
  const original = useMemo(() => records(profile), [profile]);

  const add = async (where: "prepend" | "append") => {
    const found = await importLinks(links);
    if (found.length === 0) return;
    editor.state.setLists((l) => (where === "prepend" ? { ...l, prepend: [...found, ...l.prepend] } : { ...l, append: [...l.append, ...found] }));
  };

  const form = (
    <>
      <TextField multiline rows={9} value={links} onChange={(e) => setLinks(e.target.value)} placeholder={t("profiles.modals.proxiesEditor.placeholders.multiUri")}
        inputProps={{ "data-testid": "proxy-links" }} />
      <Box sx={{ display: "flex", gap: 1 }}>
        <Button fullWidth variant="contained" onClick={() => void add("prepend")}>{t("profiles.modals.proxiesEditor.actions.prepend")}</Button>
        <Button fullWidth variant="contained" onClick={() => void add("append")}>{t("profiles.modals.proxiesEditor.actions.append")}</Button>
      </Box>
    </>
  );

  if (editor.state.loading) return null;
  return (
    <VisualEditorFrame
      title={t("profiles.modals.proxiesEditor.title")}
      uid={property}
      editor={editor}
      original={original}
      keyOf={nameOf}
      form={form}
      onSave={onSave}
      onClose={onClose}
      renderRow={(row) => (
        <>
          <Typography noWrap sx={{ flex: 1, fontSize: 14 }}>{row.key}</Typography>
          <Chip size="small" variant="outlined" label={String((row.item as { type?: unknown }).type ?? "")} />
        </>
      )}
    />
  );
}

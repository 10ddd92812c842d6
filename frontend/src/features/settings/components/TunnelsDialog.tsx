// The core's port-forwarding tunnels: the working list from the runtime configuration, an add form
// whose address is probed before it is listed, and Save sending the whole list.
import { useEffect, useMemo, useState } from "react";
import {
  Box, Button, Collapse, Divider, IconButton, ListItemButton, MenuItem, Select, TextField, Typography,
} from "@mui/material";
import DeleteRoundedIcon from "@mui/icons-material/DeleteRounded";
import { useTranslation } from "react-i18next";

import * as cmds from "@/services/cmds";
import { useProxiesData } from "@/services/app-data";
import { useClash } from "@/services/core-config";
import { showNotice } from "@/services/notice";
import { resolveMember, type ProxyViewData } from "@/features/proxies";
import {
  EMPTY_TUNNEL_FORM, bindingOf, checkTunnelForm, findBinding, groupMembers, tunnelEntry,
  type MemberBinding, type TunnelEntry, type TunnelForm,
} from "@/features/settings/api/tunnels";
import { useFillOnOpen } from "@/features/settings/hooks/use-fill-on-open";
import { SettingsDialog } from "@/features/settings/components/SettingsDialog";

const F = "settings.sections.clash.form.fields.tunnels.";

export function TunnelsDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const { clash, mutateClash, patchClash } = useClash();
  const { proxyView } = useProxiesData();
  const view = proxyView as unknown as ProxyViewData | undefined;
  const [list, setList] = useState<TunnelEntry[]>([]);
  const [form, setForm] = useState<TunnelForm>(EMPTY_TUNNEL_FORM);
  const [group, setGroup] = useState("");
  const [binding, setBinding] = useState<MemberBinding | null>(null);
  const [expanded, setExpanded] = useState(false);

  useFillOnOpen(open, clash, (c) => {
    const stored = Array.isArray(c?.tunnels) ? (c.tunnels as TunnelEntry[]) : [];
    setList(stored);
    setForm(EMPTY_TUNNEL_FORM);
    setGroup("");
    setBinding(null);
    setExpanded(stored.length === 0);
  });

  const groups = view?.groups ?? [];
  const chosen = groups.find((g) => g.name === group);
  const members = useMemo(() => (view ? groupMembers(chosen, (ref) => resolveMember(view, ref)) : []), [view, chosen]);
  const memberIndex = binding ? findBinding(members, binding) : -1;

  // A group gone from the view clears the choice; a binding that no longer resolves clears the proxy.
  useEffect(() => {
    if (group && !chosen) {
      setGroup("");
      setBinding(null);
    } else if (binding && memberIndex < 0) setBinding(null);
  }, [group, chosen, binding, memberIndex]);

  const chooseGroup = (name: string) => {
    setGroup(name);
    const g = groups.find((x) => x.name === name);
    const ms = view && g ? groupMembers(g, (ref) => resolveMember(view, ref)) : [];
    const first = ms.findIndex((m) => m.kind !== "unresolved");
    setBinding(first >= 0 ? bindingOf(ms, first) : null);
  };

  const add = async () => {
    const problem = checkTunnelForm(form);
    if (problem) {
      showNotice.error(problem);
      return;
    }
    if (binding && memberIndex < 0) {
      showNotice.error(`${F}messages.incomplete`);
      return;
    }
    const entry = tunnelEntry(form, binding && memberIndex >= 0 ? members[memberIndex].name : undefined);
    try {
      const answer = await cmds.probeListener({ address: entry.address, transports: entry.network });
      if (answer?.status === "conflict") {
        showNotice.error("settings.modals.clashPort.messages.portInUse", { port: answer.port });
        return;
      }
      if (answer?.status !== "available") {
        showNotice.error(answer?.message ?? String(answer?.status));
        return;
      }
    } catch (e) {
      showNotice.error(e);
      return;
    }
    setList((l) => [...l, entry]);
    setForm(EMPTY_TUNNEL_FORM);
  };

  const save = async () => {
    try {
      await patchClash({ tunnels: list });
      await mutateClash();
      showNotice.success("shared.feedback.notifications.common.saveSuccess");
      onClose();
    } catch (e) {
      showNotice.error(e);
    }
  };

  const field = (key: keyof TunnelForm, label: string, placeholder?: string, numeric = false) => (
    <TextField
      size="small"
      fullWidth
      label={t(`${F}${label}`)}
      placeholder={placeholder}
      value={form[key]}
      type={numeric ? "number" : "text"}
      inputProps={{ "aria-label": label }}
      onChange={(e) => setForm((f) => ({ ...f, [key]: e.target.value }))}
    />
  );
  const optional = (
    <Typography component="span" sx={{ color: "text.secondary", fontSize: 12 }}> ({t(`${F}optional`)})</Typography>
  );

  return (
    <SettingsDialog
      open={open}
      testId="tunnels-dialog"
      title={t(`${F}title`)}
      width={450}
      okBtn={t("shared.actions.save")}
      cancelBtn={t("shared.actions.cancel")}
      onOk={() => void save()}
      onCancel={onClose}
    >
      {list.length > 0 && (
        <>
          <Typography sx={{ fontSize: 13, color: "text.secondary" }}>{t(`${F}existing`)}</Typography>
          {list.map((e, i) => (
            <Box key={i} data-testid="tunnel-entry" sx={{ display: "flex", alignItems: "center", py: 0.5 }}>
              <Box sx={{ flex: 1 }}>
                <Typography sx={{ fontSize: 14 }}>{`${e.address} → ${e.target}`}</Typography>
                <Typography sx={{ fontSize: 12, color: "text.secondary" }}>
                  {`${(e.network ?? []).join(", ")} · ${e.proxy ?? t(`${F}default`)}`}
                </Typography>
              </Box>
              <IconButton color="error" size="small" onClick={() => setList((l) => l.filter((_, j) => j !== i))}>
                <DeleteRoundedIcon fontSize="small" />
              </IconButton>
            </Box>
          ))}
          <Divider sx={{ my: 1 }} />
        </>
      )}
      <ListItemButton onClick={() => setExpanded(!expanded)} sx={{ px: 0 }}>
        <Typography sx={{ fontSize: 14, fontWeight: 500 }}>{t(`${F}actions.addNew`)}</Typography>
      </ListItemButton>
      <Collapse in={expanded}>
        <Box sx={{ display: "flex", flexDirection: "column", gap: 1.2, pt: 1 }}>
          <Box sx={{ display: "flex", alignItems: "center", gap: 1 }}>
            <Typography sx={{ fontSize: 14, flex: 1 }}>{t(`${F}protocols`)}</Typography>
            <Select size="small" sx={{ width: 200 }} value={form.protocol} onChange={(e) => setForm((f) => ({ ...f, protocol: e.target.value as TunnelForm["protocol"] }))}>
              <MenuItem value="tcp">TCP</MenuItem>
              <MenuItem value="udp">UDP</MenuItem>
              <MenuItem value="tcp+udp">TCP + UDP</MenuItem>
            </Select>
          </Box>
          {field("localAddr", "localAddr", "127.0.0.1")}
          {field("localPort", "localPort", undefined, true)}
          {field("targetAddr", "targetAddr")}
          {field("targetPort", "targetPort", undefined, true)}
          <Typography sx={{ fontSize: 14 }}>{t(`${F}proxyGroup`)}{optional}</Typography>
          <Select size="small" displayEmpty value={group} onChange={(e) => (e.target.value ? chooseGroup(String(e.target.value)) : (setGroup(""), setBinding(null)))}>
            <MenuItem value="">{t(`${F}default`)}</MenuItem>
            {groups.map((g) => (
              <MenuItem key={g.name} value={g.name}>{g.name}</MenuItem>
            ))}
          </Select>
          <Typography sx={{ fontSize: 14 }}>{t(`${F}proxyNode`)}{optional}</Typography>
          <Select
            size="small"
            displayEmpty
            disabled={!group}
            value={memberIndex >= 0 ? String(memberIndex) : ""}
            onChange={(e) => setBinding(e.target.value === "" ? null : bindingOf(members, Number(e.target.value)))}
          >
            <MenuItem value="">{t(`${F}default`)}</MenuItem>
            {members.map((m, i) => (
              <MenuItem key={i} value={String(i)} disabled={m.kind === "unresolved"}>{m.name}</MenuItem>
            ))}
          </Select>
          <Button variant="contained" color="success" onClick={() => void add()}>{t(`${F}actions.add`)}</Button>
        </Box>
      </Collapse>
    </SettingsDialog>
  );
}

// The machine's network interfaces, read only: per interface its IPv4 or IPv6 addresses and its
// MAC address, each with a copy button.
import { useState } from "react";
import { Box, Button, CircularProgress, IconButton, Typography } from "@mui/material";
import ContentCopyRoundedIcon from "@mui/icons-material/ContentCopyRounded";
import { useTranslation } from "react-i18next";

import { BaseEmpty } from "@/components/base";
import * as cmds from "@/services/cmds";
import { showNotice } from "@/services/notice";
import { useNetworkInterfacesInfo } from "@/features/settings/hooks/use-network-interfaces-info";
import { SettingsDialog } from "@/features/settings/components/SettingsDialog";

interface Nic {
  name?: string;
  addr?: { V4?: { ip?: string }; V6?: { ip?: string } }[];
  mac_addr?: string | null;
}

function Value({ label, value }: { label: string; value: string }) {
  const copy = () =>
    cmds.writeClipboardText(value).then(() => showNotice.success("shared.feedback.notifications.common.copySuccess"), (e) => showNotice.error(e));
  return (
    <Box sx={{ display: "flex", alignItems: "center", justifyContent: "space-between", bgcolor: "action.hover", borderRadius: 1, px: 1, my: 0.5 }}>
      <Box>
        <Typography sx={{ fontSize: 11, color: "text.secondary" }}>{label}</Typography>
        <Typography sx={{ fontSize: 13 }}>{value}</Typography>
      </Box>
      <IconButton size="small" onClick={() => void copy()}>
        <ContentCopyRoundedIcon fontSize="inherit" />
      </IconButton>
    </Box>
  );
}

export function NetworkInterfaceDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const { networkInterfaces, loading } = useNetworkInterfacesInfo();
  const [v6, setV6] = useState(false);
  const nics = networkInterfaces as Nic[];
  return (
    <SettingsDialog
      open={open}
      testId="network-interface-dialog"
      title={t("settings.modals.networkInterface.title")}
      titleActions={<Button size="small" variant="contained" onClick={() => setV6(!v6)}>{v6 ? "Ipv4" : "Ipv6"}</Button>}
      width={450}
      disableOk
      cancelBtn={t("shared.actions.close")}
      onCancel={onClose}
    >
      {nics.length === 0 && (loading ? <CircularProgress size={24} /> : <BaseEmpty />)}
      {nics.map((nic, i) => (
        <Box key={`${nic.name}-${i}`} sx={{ mb: 1 }}>
          <Typography sx={{ fontWeight: 700 }}>{nic.name}</Typography>
          {(nic.addr ?? []).map((a, j) => {
            const ip = v6 ? a.V6?.ip : a.V4?.ip;
            return ip ? <Value key={j} label={t("settings.modals.networkInterface.fields.ipAddress")} value={ip} /> : null;
          })}
          <Value label={t("settings.modals.networkInterface.fields.macAddress")} value={nic.mac_addr ?? ""} />
        </Box>
      ))}
    </SettingsDialog>
  );
}

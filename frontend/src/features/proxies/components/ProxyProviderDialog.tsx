// The proxy providers dialog: each provider with its proxy count, vehicle, age and subscription
// usage, an update button per provider and Update All.
import { useState } from "react";
import { Box, Button, Chip, IconButton, LinearProgress, List, ListItem, Tooltip, Typography } from "@mui/material";
import RefreshRoundedIcon from "@mui/icons-material/RefreshRounded";
import dayjs from "dayjs";
import relativeTime from "dayjs/plugin/relativeTime";
import { useTranslation } from "react-i18next";

import { BaseDialog } from "@/components/base";
import { updateAllProxyProviders, updateProxyProvider, usedPercent, type ProxyProviderInfo } from "@/features/proxies/api/update-providers";
import type { ProviderUpdateHooks } from "@/services/provider-updates";
import { formatBytes } from "@/utils/format";

dayjs.extend(relativeTime);

const bytes = (n: number) => formatBytes(n).join(" ");
const spin = { animation: "spin 1s linear infinite", "@keyframes spin": { to: { transform: "rotate(360deg)" } } };

export function ProxyProviderDialog(props: { open: boolean; onClose: () => void; providers: ProxyProviderInfo[]; refresh: () => Promise<unknown> }) {
  const { t } = useTranslation();
  const [updating, setUpdating] = useState<Record<string, boolean>>({});
  const hooks: ProviderUpdateHooks = { refresh: props.refresh, mark: (name, on) => setUpdating((u) => ({ ...u, [name]: on })) };
  const names = props.providers.map((p) => p.name);
  return (
    <BaseDialog
      open={props.open}
      onClose={props.onClose}
      onCancel={props.onClose}
      title={
        <Box sx={{ display: "flex", justifyContent: "space-between", alignItems: "center", gap: 2 }}>
          {t("proxies.page.provider.title")}
          <Button variant="contained" size="small" onClick={() => void updateAllProxyProviders(names, hooks)}>
            {t("proxies.page.provider.actions.updateAll")}
          </Button>
        </Box>
      }
      cancelBtn={t("shared.actions.close")}
      disableOk
      contentSx={{ width: 520 }}
    >
      <List dense>
        {props.providers.map((p) => {
          const busy = !!updating[p.name];
          const info = p.subscriptionInfo;
          const percent = usedPercent(info);
          const expire = info?.expire ? dayjs(info.expire * 1000).format("YYYY-MM-DD") : "-";
          return (
            <ListItem key={p.name} divider data-testid="proxy-provider" data-provider={p.name} secondaryAction={
              <Tooltip title={t("proxies.page.provider.actions.update")}>
                <span>
                  <IconButton aria-label={t("proxies.page.provider.actions.update")} disabled={busy} onClick={() => void updateProxyProvider(p.name, hooks)}>
                    <RefreshRoundedIcon sx={busy ? spin : undefined} />
                  </IconButton>
                </span>
              </Tooltip>
            }>
              <Box sx={{ minWidth: 0, width: "100%", pr: 2 }}>
                <Box sx={{ display: "flex", alignItems: "center", gap: 1 }}>
                  <Typography fontWeight={600}>{p.name}</Typography>
                  <Chip size="small" label={p.proxyRecordIds?.length ?? 0} />
                  <Chip size="small" variant="outlined" label={p.vehicleType ?? "-"} />
                </Box>
                <Typography variant="caption" color="text.secondary" component="div" sx={{ mt: 0.5 }}>
                  {t("shared.labels.updateAt")}: {p.updatedAt ? dayjs(p.updatedAt).fromNow() : "-"}
                </Typography>
                {info && (
                  <Box sx={{ mt: 0.5 }}>
                    <Typography variant="caption" color="text.secondary" component="div">
                      {bytes((info.upload ?? 0) + (info.download ?? 0))} / {bytes(info.total ?? 0)} · {expire}
                    </Typography>
                    {percent !== null && (
                      <Tooltip title={`${percent}%`}>
                        <LinearProgress data-testid="provider-usage" data-percent={percent} variant="determinate" value={percent} sx={{ mt: 0.5, height: 4, borderRadius: 2 }} />
                      </Tooltip>
                    )}
                  </Box>
                )}
              </Box>
            </ListItem>
          );
        })}
      </List>
    </BaseDialog>
  );
}

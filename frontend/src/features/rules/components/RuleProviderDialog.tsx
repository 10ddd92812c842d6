// The rule providers dialog: each provider with its rule count, age, vehicle and behaviour, an
// update button per provider and Update All.
import { useState } from "react";
import { Box, Button, Chip, IconButton, List, ListItem, Tooltip, Typography } from "@mui/material";
import RefreshRoundedIcon from "@mui/icons-material/RefreshRounded";
import dayjs from "dayjs";
import relativeTime from "dayjs/plugin/relativeTime";
import { useTranslation } from "react-i18next";

import { BaseDialog } from "@/components/base";
import { typeText } from "@/features/rules/api/rule-rows";
import { updateAllRuleProviders, updateRuleProvider, type ProviderUpdateHooks } from "@/features/rules/api/update-providers";

dayjs.extend(relativeTime);

interface ProviderRecord {
  ruleCount?: number;
  updatedAt?: string;
  vehicleType?: unknown;
  behavior?: unknown;
}

export function RuleProviderDialog(props: { open: boolean; onClose: () => void; providers: Record<string, unknown>; refresh: () => Promise<unknown> }) {
  const { t } = useTranslation();
  const [updating, setUpdating] = useState<Record<string, boolean>>({});
  const names = Object.keys(props.providers).sort();
  const hooks: ProviderUpdateHooks = {
    refresh: props.refresh,
    mark: (name, on) => setUpdating((u) => ({ ...u, [name]: on })),
  };
  return (
    <BaseDialog
      open={props.open}
      onClose={props.onClose}
      onCancel={props.onClose}
      title={
        <Box sx={{ display: "flex", justifyContent: "space-between", alignItems: "center" }}>
          {t("rules.page.provider.dialogTitle")}
          <Button variant="contained" size="small" onClick={() => void updateAllRuleProviders(names, hooks)}>
            {t("rules.page.provider.actions.updateAll")}
          </Button>
        </Box>
      }
      cancelBtn={t("shared.actions.close")}
      disableOk
      okBtn={null}
      contentSx={{ width: 500 }}
    >
      <List dense>
        {names.map((name) => {
          const p = (props.providers[name] ?? {}) as ProviderRecord;
          const busy = !!updating[name];
          return (
            <ListItem key={name} divider data-testid="rule-provider" secondaryAction={
              <Tooltip title={t("rules.page.provider.actions.update")}>
                <span>
                  <IconButton aria-label={t("rules.page.provider.actions.update")} disabled={busy} onClick={() => void updateRuleProvider(name, hooks)}>
                    <RefreshRoundedIcon sx={busy ? { animation: "spin 1s linear infinite", "@keyframes spin": { to: { transform: "rotate(360deg)" } } } : undefined} />
                  </IconButton>
                </span>
              </Tooltip>
            }>
              <Box sx={{ minWidth: 0 }}>
                <Box sx={{ display: "flex", alignItems: "center", gap: 1 }}>
                  <Typography fontWeight={600}>{name}</Typography>
                  <Chip size="small" label={p.ruleCount ?? 0} />
                </Box>
                <Box sx={{ display: "flex", alignItems: "center", gap: 1, mt: 0.5 }}>
                  <Typography variant="caption" color="text.secondary">
                    {t("shared.labels.updateAt")}: {p.updatedAt ? dayjs(p.updatedAt).fromNow() : "-"}
                  </Typography>
                  <Chip size="small" variant="outlined" label={typeText(p.vehicleType)} />
                  <Chip size="small" variant="outlined" label={typeText(p.behavior)} />
                </Box>
              </Box>
            </ListItem>
          );
        })}
      </List>
    </BaseDialog>
  );
}

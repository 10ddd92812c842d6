// The home page's core card, a module of its own (loaded on demand, preloaded at start): version,
// system-proxy address, mixed port, the program's uptime and the number of rules.
import { Fragment } from "react";
import DeveloperBoardRoundedIcon from "@mui/icons-material/DeveloperBoardRounded";
import { Box, Divider, Typography } from "@mui/material";
import { useTranslation } from "react-i18next";

import { useClashConfigData, useRulesData, useSystemData } from "@/services/app-data";
import { useClash, useEffectiveMixedPort } from "@/services/core-config";
import { formatUptime } from "@/features/home/api/home-rules";
import { useAppUptime } from "@/features/home/hooks/use-app-uptime";
import { HomeCard } from "@/features/home/components/HomeCard";

export function InfoRows({ rows }: { rows: [string, React.ReactNode, string][] }) {
  return (
    <Box sx={{ display: "flex", flexDirection: "column", gap: 1 }}>
      {rows.map(([label, value, id], i) => (
        <Fragment key={id}>
          {i > 0 && <Divider />}
          <Box sx={{ display: "flex", justifyContent: "space-between", alignItems: "center", gap: 2 }} data-testid={`info-${id}`}>
            <Typography sx={{ color: "text.secondary", fontSize: 14 }}>{label}</Typography>
            <Box sx={{ fontSize: 14, fontWeight: 500, textAlign: "right", minWidth: 0, overflow: "hidden", textOverflow: "ellipsis" }}>{value}</Box>
          </Box>
        </Fragment>
      ))}
    </Box>
  );
}

export default function ClashInfoCard() {
  const { t } = useTranslation();
  const { clashConfig } = useClashConfigData();
  const { version } = useClash();
  const { systemProxyAddress } = useSystemData();
  const port = useEffectiveMixedPort();
  const uptime = useAppUptime();
  const { rules } = useRulesData();
  const f = "home.components.clashInfo.fields.";
  return (
    <HomeCard icon={<DeveloperBoardRoundedIcon />} title={t("home.components.clashInfo.title")} testId="card-clashinfo" colour="warning">
      {clashConfig && (
        <InfoRows
          rows={[
            [t(`${f}coreVersion`), version || "-", "core-version"],
            [t(`${f}systemProxyAddress`), systemProxyAddress, "proxy-address"],
            [t(`${f}mixedPort`), port, "mixed-port"],
            [t(`${f}uptime`), formatUptime(uptime), "uptime"],
            [t(`${f}rulesCount`), rules.length, "rules-count"],
          ]}
        />
      )}
    </HomeCard>
  );
}

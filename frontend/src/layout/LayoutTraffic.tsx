import { Box, Tooltip, Typography } from "@mui/material";
import ArrowUpwardRoundedIcon from "@mui/icons-material/ArrowUpwardRounded";
import ArrowDownwardRoundedIcon from "@mui/icons-material/ArrowDownwardRounded";
import MemoryRoundedIcon from "@mui/icons-material/MemoryRounded";
import { useTranslation } from "react-i18next";

import { formatBytes } from "@/utils/format";
import { TrafficGraph, type TrafficSample } from "@/layout/TrafficGraph";
import { useZelto } from "@/services/zelto";

export interface LiveTraffic {
  traffic: TrafficSample | null;
  memory: number;
}

// The live streams feed this once the stream layer is mounted; until then it reads zero.
export function useLiveTraffic(): LiveTraffic {
  return { traffic: null, memory: 0 };
}

function Row({ icon, tip, value, unit, color, idle }: { icon: React.ReactNode; tip: string; value: string; unit: string; color: string; idle: boolean }) {
  return (
    <Tooltip title={tip} placement="right">
      <Box sx={{ display: "flex", alignItems: "center", gap: 0.75, height: 20 }}>
        <Box sx={{ color: idle ? "text.disabled" : color, display: "flex" }}>{icon}</Box>
        <Typography sx={{ flex: 1, textAlign: "center", color, fontSize: 14 }}>{value}</Typography>
        <Typography sx={{ width: 40, fontSize: 12, color: "grey.500" }}>{unit}</Typography>
      </Box>
    </Tooltip>
  );
}

export function LayoutTraffic() {
  const { t } = useTranslation();
  const { zelto } = useZelto();
  const { traffic, memory } = useLiveTraffic();
  const up = traffic?.up ?? 0;
  const down = traffic?.down ?? 0;
  const [upV, upU] = formatBytes(up);
  const [downV, downU] = formatBytes(down);
  const [memV, memU] = formatBytes(memory);
  return (
    <Box className="layout-traffic" sx={{ px: 1.5, pb: 0.5 }}>
      {zelto?.traffic_graph !== false && <TrafficGraph frame={traffic} />}
      <Row icon={<ArrowUpwardRoundedIcon fontSize="small" />} tip={t("home.components.traffic.metrics.uploadSpeed")} value={upV} unit={`${upU}/s`} color="secondary.main" idle={up === 0} />
      <Row icon={<ArrowDownwardRoundedIcon fontSize="small" />} tip={t("home.components.traffic.metrics.downloadSpeed")} value={downV} unit={`${downU}/s`} color="primary.main" idle={down === 0} />
      {zelto?.enable_memory_usage !== false && (
        <Row icon={<MemoryRoundedIcon fontSize="small" />} tip={t("home.components.traffic.metrics.memoryUsage")} value={memV} unit={memU} color="text.secondary" idle={memory === 0} />
      )}
    </Box>
  );
}

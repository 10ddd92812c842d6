import { memo, type ElementType } from "react";
import { Box, Tooltip, Typography } from "@mui/material";
import ArrowUpwardRoundedIcon from "@mui/icons-material/ArrowUpwardRounded";
import ArrowDownwardRoundedIcon from "@mui/icons-material/ArrowDownwardRounded";
import MemoryRoundedIcon from "@mui/icons-material/MemoryRounded";
import { useTranslation } from "react-i18next";

import { TrafficErrorBoundary } from "@/components/traffic/TrafficErrorBoundary";
import { TrafficGraph } from "@/layout/TrafficGraph";
import { useMemoryStream, useTrafficStream } from "@/services/live-streams";
import { useWindowVisible } from "@/services/traffic/use-window-visible";
import { useZelto } from "@/services/zelto";
import { formatBytes } from "@/utils/format";

// A row is drawn again only when what it shows changed: the streams deliver a frame a second, and
// most frames leave most rows as they were (MUI's tooltip and typography are not cheap to redraw).
const Row = memo(function Row({ icon: Icon, tip, value, unit, color, idle }: { icon: ElementType; tip: string; value: string; unit: string; color: string; idle: boolean }) {
  return (
    <Tooltip title={tip} placement="right">
      <Box sx={{ display: "flex", alignItems: "center", gap: 0.75, height: 20 }}>
        <Box sx={{ color: idle ? "text.disabled" : color, display: "flex" }}><Icon fontSize="small" /></Box>
        <Typography sx={{ flex: 1, textAlign: "center", color, fontSize: 14 }}>{value}</Typography>
        <Typography sx={{ width: 40, fontSize: 12, color: "grey.500" }}>{unit}</Typography>
      </Box>
    </Tooltip>
  );
});

function LiveTraffic() {
  const { t } = useTranslation();
  const { zelto } = useZelto();
  const visible = useWindowVisible();
  const memoryOn = zelto?.enable_memory_usage !== false;
  // The streams run only while the window is visible, the memory stream only with its row on.
  const traffic = useTrafficStream({ enabled: visible }).response.data;
  const memory = useMemoryStream({ enabled: visible && memoryOn }).response.data.inuse;
  const { up, down } = traffic;
  const [upV, upU] = formatBytes(up);
  const [downV, downU] = formatBytes(down);
  const [memV, memU] = formatBytes(memory);
  return (
    <Box className="layout-traffic" sx={{ px: 1.5, pb: 0.5 }}>
      {visible && zelto?.traffic_graph !== false && <TrafficGraph frame={traffic} />}
      <Row icon={ArrowUpwardRoundedIcon} tip={t("home.components.traffic.metrics.uploadSpeed")} value={upV} unit={`${upU}/s`} color="secondary.main" idle={up === 0} />
      <Row icon={ArrowDownwardRoundedIcon} tip={t("home.components.traffic.metrics.downloadSpeed")} value={downV} unit={`${downU}/s`} color="primary.main" idle={down === 0} />
      {memoryOn && (
        <Row icon={MemoryRoundedIcon} tip={t("home.components.traffic.metrics.memoryUsage")} value={memV} unit={memU} color="text.secondary" idle={memory === 0} />
      )}
    </Box>
  );
}

/** The navigation's traffic indicator; a failure in it shows a compact strip instead. */
export function LayoutTraffic() {
  return (
    <TrafficErrorBoundary compact>
      <LiveTraffic />
    </TrafficErrorBoundary>
  );
}

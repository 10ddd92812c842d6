// The traffic statistics block of the home page: the live graph across the full width and the tiles
// (speeds, active connections, totals, the core's memory). Its streams run only while the window
// is visible; the memory stream only with the memory tile on.
import { useRef } from "react";
import { Box } from "@mui/material";
import ArrowDownwardRoundedIcon from "@mui/icons-material/ArrowDownwardRounded";
import ArrowUpwardRoundedIcon from "@mui/icons-material/ArrowUpwardRounded";
import CloudDownloadRoundedIcon from "@mui/icons-material/CloudDownloadRounded";
import CloudUploadRoundedIcon from "@mui/icons-material/CloudUploadRounded";
import LinkRoundedIcon from "@mui/icons-material/LinkRounded";
import MemoryRoundedIcon from "@mui/icons-material/MemoryRounded";
import { useTranslation } from "react-i18next";

import { useConnectionsCount } from "@/services/connections-store";
import { useMemoryStream, useTrafficStream } from "@/services/live-streams";
import { useTrafficGraph } from "@/services/traffic/use-traffic-graph-data";
import { useWindowVisible } from "@/services/traffic/use-window-visible";
import { useZelto } from "@/services/zelto";
import { formatBytes } from "@/utils/format";
import { CompactStatCard, type StatColor } from "@/features/home/components/CompactStatCard";
import { EnhancedCanvasTrafficGraph, type TrafficGraphHandle } from "@/features/home/components/EnhancedCanvasTrafficGraph";

export const GRAPH_HEIGHT = 130;

interface Tile {
  key: string;
  title: string;
  value: number;
  unit: "speed" | "bytes" | "none";
  color: StatColor;
  icon: React.ReactNode;
}

export function EnhancedTrafficStats() {
  const { t } = useTranslation();
  const { zelto } = useZelto();
  const visible = useWindowVisible();
  const showGraph = zelto?.traffic_graph !== false;
  const memoryOn = zelto?.enable_memory_usage !== false;
  const pauseOnBlur = zelto?.pause_render_traffic_stats_on_blur !== false;
  const graph = useRef<TrafficGraphHandle>(null);

  const traffic = useTrafficStream({ enabled: visible }).response.data;
  const memory = useMemoryStream({ enabled: visible && memoryOn }).response.data;
  const connections = useConnectionsCount({ enabled: visible }).response.data;
  // The graph keeps its history while the window is hidden; it only stops being drawn.
  const { dataPoints, requestRange, samplerStats } = useTrafficGraph({ enabled: showGraph });

  const tiles: Tile[] = [
    { key: "up", title: t("home.components.traffic.metrics.uploadSpeed"), value: traffic.up, unit: "speed", color: "secondary", icon: <ArrowUpwardRoundedIcon fontSize="small" /> },
    { key: "down", title: t("home.components.traffic.metrics.downloadSpeed"), value: traffic.down, unit: "speed", color: "primary", icon: <ArrowDownwardRoundedIcon fontSize="small" /> },
    { key: "connections", title: t("home.components.traffic.metrics.activeConnections"), value: connections.activeConnectionCount, unit: "none", color: "success", icon: <LinkRoundedIcon fontSize="small" /> },
    { key: "uploaded", title: t("shared.labels.uploaded"), value: traffic.upTotal, unit: "bytes", color: "secondary", icon: <CloudUploadRoundedIcon fontSize="small" /> },
    { key: "downloaded", title: t("shared.labels.downloaded"), value: traffic.downTotal, unit: "bytes", color: "primary", icon: <CloudDownloadRoundedIcon fontSize="small" /> },
  ];
  if (memoryOn)
    tiles.push({ key: "memory", title: t("home.components.traffic.metrics.memoryUsage"), value: memory.inuse, unit: "bytes", color: "error", icon: <MemoryRoundedIcon fontSize="small" /> });

  return (
    <Box className="traffic-stats" sx={{ display: "grid", gridTemplateColumns: { xs: "repeat(8, minmax(0, 1fr))", md: "repeat(12, minmax(0, 1fr))" }, gap: 1 }}>
      {showGraph && visible && (
        <Box
          className="traffic-stats__graph"
          onClick={() => graph.current?.toggleStyle()}
          sx={{ gridColumn: "1 / -1", height: GRAPH_HEIGHT, border: "1px solid", borderColor: "divider", borderRadius: 1, overflow: "hidden" }}
        >
          <EnhancedCanvasTrafficGraph
            ref={graph}
            dataPoints={dataPoints}
            compressedSize={samplerStats?.compressedBufferSize ?? 0}
            requestRange={requestRange}
            pauseOnBlur={pauseOnBlur}
          />
        </Box>
      )}
      {tiles.map((tile) => {
        const [value, unit] = tile.unit === "none" ? [String(tile.value), ""] : formatBytes(tile.value);
        return (
          <Box key={tile.key} sx={{ gridColumn: "span 4" }}>
            <CompactStatCard icon={tile.icon} title={tile.title} value={value} unit={tile.unit === "speed" ? `${unit}/s` : unit} color={tile.color} />
          </Box>
        );
      })}
    </Box>
  );
}

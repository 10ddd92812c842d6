// One statistic tile of the traffic block: a round icon badge, the title and the value with its
// unit, tinted in the tile's colour.
import type { ReactNode } from "react";
import { Box, Typography, useTheme } from "@mui/material";
import { alpha } from "@mui/material/styles";

export type StatColor = "primary" | "secondary" | "success" | "error";

export function CompactStatCard({ icon, title, value, unit, color }: { icon: ReactNode; title: string; value: string; unit?: string; color: StatColor }) {
  const main = useTheme().palette[color].main;
  return (
    <Box
      className="stat-card"
      data-stat={title}
      sx={{
        display: "flex",
        alignItems: "center",
        gap: 1,
        p: 1,
        borderRadius: 2,
        bgcolor: alpha(main, 0.05),
        border: `1px solid ${alpha(main, 0.15)}`,
        minWidth: 0,
      }}
    >
      <Box sx={{ width: 32, height: 32, flex: "0 0 32px", borderRadius: "50%", display: "flex", alignItems: "center", justifyContent: "center", color: "#fff", bgcolor: main }}>
        {icon}
      </Box>
      <Box sx={{ minWidth: 0 }}>
        <Typography noWrap sx={{ fontSize: 12, color: "text.secondary" }}>
          {title}
        </Typography>
        <Typography noWrap className="stat-card__value" sx={{ fontWeight: 700, fontSize: 16 }}>
          {value}
          {unit !== undefined && unit !== "" && (
            <Box component="span" sx={{ fontWeight: 400, fontSize: 12, ml: 0.5, color: "text.secondary" }}>
              {unit}
            </Box>
          )}
        </Typography>
      </Box>
    </Box>
  );
}

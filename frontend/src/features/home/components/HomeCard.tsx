// The frame of a home page card: an icon box in the card's colour, the title, an optional action
// area, a divider and the content.
import type { ReactNode } from "react";
import { Box, Divider, Typography, useTheme } from "@mui/material";
import { alpha, type Theme } from "@mui/material/styles";

type Colour = "primary" | "secondary" | "success" | "warning" | "info" | "error";
const paletteMain = (theme: Theme, colour: string) => (theme.palette[colour as Colour] ?? theme.palette.primary).main;

export function HomeCard(props: { icon: ReactNode; title: ReactNode; action?: ReactNode; children?: ReactNode; testId?: string; colour?: string }) {
  const { icon, title, action, children, testId, colour = "primary" } = props;
  const theme = useTheme();
  const dark = theme.palette.mode === "dark";
  return (
    <Box className="home-card" data-testid={testId} sx={{ borderRadius: 2, bgcolor: dark ? "#282a36" : "#ffffff", boxShadow: 1, overflow: "hidden" }}>
      <Box sx={{ display: "flex", alignItems: "center", gap: 1.5, px: 2, py: 1.5 }}>
        <Box
          sx={{ width: 38, height: 38, flex: "0 0 38px", borderRadius: 1.5, display: "flex", alignItems: "center", justifyContent: "center", color: `${colour}.main`, bgcolor: alpha(paletteMain(theme, colour), 0.12) }}
        >
          {icon}
        </Box>
        <Typography noWrap sx={{ flex: 1, fontSize: 18, fontWeight: 500 }}>
          {title}
        </Typography>
        {action}
      </Box>
      <Divider />
      <Box sx={{ p: 2 }}>{children}</Box>
    </Box>
  );
}

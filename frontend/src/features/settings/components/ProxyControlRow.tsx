// `ProxyControlRow`: a switch row of the system proxy or TUN. The switch shows the user's click at
// once and keeps it while the toggle runs; the icon and highlight follow only the confirmed state
// (`active`). A refused or failing toggle springs back to `active`.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Box, IconButton, Switch, Tooltip, Typography, alpha, useTheme } from "@mui/material";
import CheckCircleRoundedIcon from "@mui/icons-material/CheckCircleRounded";
import CancelRoundedIcon from "@mui/icons-material/CancelRounded";
import InfoOutlinedIcon from "@mui/icons-material/InfoOutlined";

export interface ProxyControlRowProps {
  label: string;
  active: boolean;
  disabled?: boolean;
  infoTitle: string;
  onInfo: () => void;
  extras?: ReactNode;
  /** Answers false when the toggle was refused. */
  onToggle: (value: boolean) => Promise<boolean | void>;
  onError?: (error: unknown) => void;
  highlight?: boolean;
  testId?: string;
}

export function ProxyControlRow(p: ProxyControlRowProps) {
  const theme = useTheme();
  const [local, setLocal] = useState(p.active);
  const [pending, setPending] = useState(0);
  const activeRef = useRef(p.active);
  activeRef.current = p.active;

  // With no toggle pending the switch follows the confirmed state.
  useEffect(() => {
    if (pending === 0) setLocal(p.active);
  }, [p.active, pending]);

  const toggle = async (value: boolean) => {
    setLocal(value);
    setPending((n) => n + 1);
    try {
      const answer = await p.onToggle(value);
      if (answer === false) setLocal(activeRef.current);
    } catch (e) {
      setLocal(activeRef.current);
      p.onError?.(e);
    } finally {
      setPending((n) => n - 1);
    }
  };

  return (
    <Box
      data-testid={p.testId}
      data-active={p.active}
      sx={{
        display: "flex",
        alignItems: "center",
        px: 2,
        py: 1,
        borderRadius: 1.5,
        bgcolor: p.highlight ? alpha(theme.palette.success.main, 0.07) : "transparent",
        opacity: p.disabled ? 0.6 : 1,
      }}
    >
      {p.active ? (
        <CheckCircleRoundedIcon sx={{ color: "success.main", mr: 1 }} fontSize="small" />
      ) : (
        <CancelRoundedIcon sx={{ color: "text.disabled", mr: 1 }} fontSize="small" />
      )}
      <Typography sx={{ fontSize: 15, fontWeight: 500 }}>{p.label}</Typography>
      <Tooltip title={p.infoTitle}>
        <IconButton size="small" onClick={p.onInfo} aria-label={p.infoTitle} sx={{ color: "text.secondary" }}>
          <InfoOutlinedIcon fontSize="inherit" />
        </IconButton>
      </Tooltip>
      {p.extras}
      <Box sx={{ flex: 1 }} />
      <Switch
        edge="end"
        checked={local}
        disabled={p.disabled}
        inputProps={{ "aria-label": p.label }}
        onChange={(e) => void toggle(e.target.checked)}
      />
    </Box>
  );
}

// `SettingsSection` and `SettingsRow`: the list and the rows every settings section and dialog is
// built of. A row with an action is one button (a spinner and disabled while the action runs);
// a row without one shows its control at the right.
import { useState, type ReactNode } from "react";
import {
  Box, CircularProgress, IconButton, List, ListItem, ListItemButton, ListItemText, ListSubheader, Tooltip,
} from "@mui/material";
import ChevronRightRoundedIcon from "@mui/icons-material/ChevronRightRounded";
import InfoOutlinedIcon from "@mui/icons-material/InfoOutlined";

export function SettingsSection({ title, children }: { title: ReactNode; children?: ReactNode }) {
  return (
    <List
      subheader={
        <ListSubheader disableSticky sx={{ background: "transparent", fontSize: 16, fontWeight: 700, color: "text.primary" }}>
          {title}
        </ListSubheader>
      }
    >
      {children}
    </List>
  );
}

export interface SettingsRowProps {
  label: ReactNode;
  extra?: ReactNode;
  secondary?: ReactNode;
  children?: ReactNode;
  onClick?: () => unknown;
  testId?: string;
}

export function SettingsRow({ label, extra, secondary, children, onClick, testId }: SettingsRowProps) {
  const [running, setRunning] = useState(false);
  const primary = (
    <Box component="span" sx={{ display: "inline-flex", alignItems: "center", fontSize: 14, gap: 0.5 }}>
      {label}
      {extra}
    </Box>
  );
  if (onClick) {
    const run = async () => {
      const result = onClick();
      if (!(result instanceof Promise)) return;
      setRunning(true);
      try {
        await result;
      } catch (e) {
        console.error("[settings] row action failed:", e);
      } finally {
        setRunning(false);
      }
    };
    return (
      <ListItem disablePadding data-testid={testId}>
        <ListItemButton onClick={() => void run()} disabled={running}>
          <ListItemText primary={primary} secondary={secondary} />
          {running ? <CircularProgress size={20} /> : <ChevronRightRoundedIcon />}
        </ListItemButton>
      </ListItem>
    );
  }
  return (
    <ListItem sx={{ py: "5px" }} data-testid={testId}>
      <ListItemText primary={primary} secondary={secondary} />
      {children}
    </ListItem>
  );
}

/** A small icon button with a tooltip; its click never reaches the row around it. */
export function TooltipIcon({ title, icon, onClick }: { title: ReactNode; icon?: ReactNode; onClick?: () => void }) {
  return (
    <Tooltip title={title}>
      <IconButton
        size="small"
        aria-label={typeof title === "string" ? title : undefined}
        onClick={(e) => {
          e.stopPropagation();
          onClick?.();
        }}
        onMouseDown={(e) => e.stopPropagation()}
        sx={{ color: "text.secondary", p: 0.5 }}
      >
        {icon ?? <InfoOutlinedIcon fontSize="inherit" />}
      </IconButton>
    </Tooltip>
  );
}

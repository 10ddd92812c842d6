// The column manager: one entry per column in display order with its visibility and a drag handle
// that moves it; the last visible column cannot be hidden.
import { useState } from "react";
import { Box, Button, Checkbox, Dialog, DialogActions, DialogContent, DialogTitle, List, ListItem, Typography } from "@mui/material";
import DragIndicatorRoundedIcon from "@mui/icons-material/DragIndicatorRounded";
import { useTranslation } from "react-i18next";

import { columnOf, type ColumnField } from "@/features/connections/api/columns";

export interface ColumnManagerProps {
  open: boolean;
  order: ColumnField[];
  hidden: Partial<Record<ColumnField, boolean>>;
  onToggle: (field: ColumnField, visible: boolean) => void;
  onMove: (from: number, to: number) => void;
  onReset: () => void;
  onClose: () => void;
}

export function ColumnManager(p: ColumnManagerProps) {
  const { t } = useTranslation();
  const [dragging, setDragging] = useState<number | null>(null);
  const visible = p.order.filter((f) => p.hidden[f] !== false);
  return (
    <Dialog open={p.open} onClose={p.onClose}>
      <DialogTitle>{t("connections.components.columnManager.title")}</DialogTitle>
      <DialogContent sx={{ width: 320 }}>
        <List dense>
          {p.order.map((f, i) => {
            const shown = p.hidden[f] !== false;
            const last = shown && visible.length === 1;
            return (
              <ListItem
                key={f}
                data-testid="column-entry"
                data-field={f}
                onDragOver={(e) => dragging !== null && e.preventDefault()}
                onDrop={() => {
                  if (dragging !== null && dragging !== i) p.onMove(dragging, i);
                  setDragging(null);
                }}
                sx={{ opacity: dragging === i ? 0.5 : 1 }}
              >
                <Checkbox size="small" checked={shown} disabled={last} onChange={(e) => p.onToggle(f, e.target.checked)} slotProps={{ input: { "aria-label": t(columnOf(f).label) } }} />
                <Typography sx={{ flex: 1 }}>{t(columnOf(f).label)}</Typography>
                <Box
                  draggable
                  aria-label={t("connections.components.columnManager.dragHandle")}
                  onDragStart={(e) => {
                    e.dataTransfer.effectAllowed = "move";
                    setDragging(i);
                  }}
                  onDragEnd={() => setDragging(null)}
                  sx={{ cursor: "grab", display: "flex", color: "text.secondary" }}
                >
                  <DragIndicatorRoundedIcon fontSize="small" />
                </Box>
              </ListItem>
            );
          })}
        </List>
      </DialogContent>
      <DialogActions>
        <Button onClick={p.onReset}>{t("shared.actions.resetToDefault")}</Button>
        <Button variant="contained" onClick={p.onClose}>{t("shared.actions.close")}</Button>
      </DialogActions>
    </Dialog>
  );
}

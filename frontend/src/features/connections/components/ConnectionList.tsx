// The connections list view: a windowed list of compact rows, the host above small chips for the
// network, type, process, chains, age and (from 100 B/s) the speeds, with a close button.
import { memo } from "react";
import { Box, Chip, IconButton, Tooltip, Typography } from "@mui/material";
import CloseRoundedIcon from "@mui/icons-material/CloseRounded";
import { useTranslation } from "react-i18next";

import { VirtualList } from "@/components/base";
import type { ConnectionEntry, ConnectionTextCache } from "@/features/connections/api/connection-texts";
import { speedText } from "@/features/connections/api/connection-texts";
import { showsSpeed } from "@/features/connections/api/list-rows";
import { RelativeTime } from "@/features/connections/components/RelativeTime";
import type { ConnectionRow } from "@/services/connections-store";

const chip = { height: 20, fontSize: 11 } as const;

const ListRow = memo(function ListRow(p: { row: ConnectionRow; entry: ConnectionEntry; active: boolean; onOpen: (r: ConnectionRow) => void; onClose: (id: string) => void }) {
  const { t } = useTranslation();
  const { row, entry } = p;
  return (
    <Box data-testid="connection-item" data-id={row.id} sx={{ display: "flex", alignItems: "center", minHeight: 56, px: 2, py: 0.75, borderBottom: "1px solid var(--divider-color)", boxSizing: "border-box" }}>
      <Box sx={{ flex: 1, minWidth: 0, cursor: "pointer" }} onClick={() => p.onOpen(row)}>
        <Typography noWrap sx={{ fontSize: 14 }}>{entry.texts.host}</Typography>
        <Box sx={{ display: "flex", gap: 0.5, mt: 0.5, flexWrap: "wrap" }}>
          <Chip size="small" variant="outlined" sx={chip} label={row.metadata.network} />
          <Chip size="small" variant="outlined" sx={chip} label={row.metadata.type} />
          {entry.texts.process && <Chip size="small" variant="outlined" sx={chip} label={entry.texts.process} />}
          {entry.texts.chains && <Chip size="small" variant="outlined" sx={chip} label={entry.texts.chains} />}
          <Chip size="small" variant="outlined" sx={chip} label={<RelativeTime start={entry.texts.startTime} />} />
          {showsSpeed(row) && <Chip data-testid="speed-chip" size="small" variant="outlined" color="primary" sx={chip} label={`${speedText(row.curUpload)} / ${speedText(row.curDownload)}`} />}
        </Box>
      </Box>
      {p.active && (
        <Tooltip title={t("connections.components.actions.closeConnection")}>
          <IconButton size="small" aria-label={t("connections.components.actions.closeConnection")} onClick={() => p.onClose(row.id)}>
            <CloseRoundedIcon fontSize="small" />
          </IconButton>
        </Tooltip>
      )}
    </Box>
  );
});

export function ConnectionList(p: { rows: readonly ConnectionRow[]; texts: ConnectionTextCache; active: boolean; onOpen: (r: ConnectionRow) => void; onClose: (id: string) => void }) {
  return (
    <VirtualList
      count={p.rows.length}
      estimateSize={56}
      getItemKey={(i) => p.rows[i].id}
      renderItem={(i) => <ListRow row={p.rows[i]} entry={p.texts.get(p.rows[i])} active={p.active} onOpen={p.onOpen} onClose={p.onClose} />}
    />
  );
}

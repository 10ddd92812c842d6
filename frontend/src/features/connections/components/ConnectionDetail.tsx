// One connection in detail, as it was when the panel opened: a panel at the window's bottom right
// that a click anywhere outside closes; for an active connection, a button that closes it.
import { useEffect, useRef } from "react";
import { Box, Button, Paper } from "@mui/material";
import { useTranslation } from "react-i18next";

import { connectionAmounts, connectionTexts } from "@/features/connections/api/connection-texts";
import { RelativeTime } from "@/features/connections/components/RelativeTime";
import type { ConnectionRow } from "@/services/connections-store";

export function ConnectionDetail(p: { row: ConnectionRow; active: boolean; onClose: () => void; onCloseConnection: (id: string) => void }) {
  const { t } = useTranslation();
  const panel = useRef<HTMLDivElement>(null);
  const close = useRef(p.onClose);
  close.current = p.onClose;
  useEffect(() => {
    const outside = (e: MouseEvent) => {
      if (panel.current && !panel.current.contains(e.target as Node)) close.current();
    };
    // The click that opened the panel is over by the next task.
    const timer = setTimeout(() => document.addEventListener("click", outside), 0);
    return () => {
      clearTimeout(timer);
      document.removeEventListener("click", outside);
    };
  }, []);
  const texts = connectionTexts(p.row);
  const amounts = connectionAmounts(p.row);
  const m = p.row.metadata;
  const lines: [string, React.ReactNode][] = [
    ["connections.components.fields.host", texts.host],
    ["shared.labels.downloaded", amounts.download],
    ["shared.labels.uploaded", amounts.upload],
    ["connections.components.fields.dlSpeed", amounts.dlSpeed],
    ["connections.components.fields.ulSpeed", amounts.ulSpeed],
    ["connections.components.fields.chains", texts.chains],
    ["connections.components.fields.rule", texts.rule],
    ["connections.components.fields.process", m.processPath ? `${m.process}(${m.processPath})` : m.process],
    ["connections.components.fields.time", <RelativeTime key="t" start={texts.startTime} />],
    ["connections.components.fields.source", texts.source],
    ["connections.components.fields.destination", m.destinationIP || m.remoteDestination],
    ["connections.components.fields.destinationPort", m.destinationPort],
    ["connections.components.fields.type", texts.type],
  ];
  return (
    <Paper ref={panel} elevation={8} data-testid="connection-detail"
      sx={{ position: "fixed", right: 16, bottom: 16, zIndex: 1300, maxWidth: 520, maxHeight: 480, overflow: "auto", p: 2, fontSize: 13, boxSizing: "border-box" }}>
      {lines.map(([label, value]) => (
        <Box key={label} sx={{ wordBreak: "break-all", lineHeight: 1.8 }}>
          <b>{t(label)}</b>: {value}
        </Box>
      ))}
      {p.active && (
        <Box sx={{ textAlign: "right", mt: 1 }}>
          <Button variant="contained" size="small" onClick={() => {
            p.onCloseConnection(p.row.id);
            p.onClose();
          }}>
            {t("connections.components.actions.closeConnection")}
          </Button>
        </Box>
      )}
    </Paper>
  );
}

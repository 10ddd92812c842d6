// The global enhancement items "Merge" and "Script" below the profile cards: a double click or the
// menu's Edit File opens the editor; the Script card also shows the console of the global script.
import { useState, type MouseEvent } from "react";
import { Badge, Box, Button, Chip, Dialog, DialogActions, DialogContent, DialogTitle, Divider, IconButton, Menu, MenuItem, Tooltip, Typography } from "@mui/material";
import FeaturedPlayListRoundedIcon from "@mui/icons-material/FeaturedPlayListRounded";
import { useTranslation } from "react-i18next";

import { BaseEmpty } from "@/components/base";
import * as cmds from "@/services/cmds";
import { runMutation, useLockFn } from "@/services/mutation";
import { showNotice } from "@/services/notice";
import { DEFAULT_GLOBAL_SCRIPT } from "@/features/profiles/api/profile-rules";
import { ProfileFileEditor } from "@/features/profiles/components/ProfileFileEditor";

export type ConsoleEntry = [string, string];

export function ScriptConsole({ entries, onClose }: { entries: ConsoleEntry[]; onClose: () => void }) {
  const { t } = useTranslation();
  return (
    <Dialog open onClose={onClose}>
      <DialogTitle>{t("profiles.modals.logViewer.title")}</DialogTitle>
      <DialogContent sx={{ width: 400, height: 300, overflowY: "auto", userSelect: "text" }}>
        {entries.length === 0 ? (
          <BaseEmpty />
        ) : (
          entries.map(([level, text], i) => (
            <Box key={i} data-testid="console-entry">
              <Box sx={{ py: 0.5 }}>
                <Chip label={level} size="small" variant="outlined" color={level === "error" || level === "exception" ? "error" : "default"} sx={{ mr: 1 }} />
                <Typography component="span" sx={{ fontSize: 14 }}>{text}</Typography>
              </Box>
              <Divider />
            </Box>
          ))
        )}
      </DialogContent>
      <DialogActions>
        <Button onClick={onClose} variant="outlined">{t("shared.actions.close")}</Button>
      </DialogActions>
    </Dialog>
  );
}

export function GlobalEnhanceCard({ uid, entries = [], onSaved }: { uid: "Merge" | "Script"; entries?: ConsoleEntry[]; onSaved: (before: string, after: string) => void }) {
  const { t } = useTranslation();
  const script = uid === "Script";
  const title = t(script ? "profiles.components.more.global.script" : "profiles.components.more.global.merge");
  const [menu, setMenu] = useState<{ left: number; top: number } | null>(null);
  const [editing, setEditing] = useState(false);
  const [consoleOpen, setConsoleOpen] = useState(false);
  const failed = entries.some(([level]) => level === "exception");
  const openFile = useLockFn(async () => {
    try {
      await runMutation(() => cmds.viewProfile(uid), { id: "view-profile", errorNotice: false });
    } catch (e) {
      showNotice.error(e);
    }
  });
  const onContextMenu = (e: MouseEvent) => {
    e.preventDefault();
    setMenu(menu ? null : { left: e.clientX, top: e.clientY });
  };
  return (
    <Box
      data-testid="global-card"
      data-uid={uid}
      onDoubleClick={() => setEditing(true)}
      onContextMenu={onContextMenu}
      sx={{ bgcolor: "background.paper", borderRadius: 2, p: 1.5, boxShadow: 1, display: "flex", alignItems: "center", gap: 1, minHeight: 56 }}
    >
      <Typography sx={{ fontSize: 18, fontWeight: 600, flex: 1 }} noWrap>{title}</Typography>
      <Chip size="small" label={t(script ? "profiles.components.more.chips.script" : "profiles.components.more.chips.merge")} />
      {script && (
        <Tooltip title={t("profiles.modals.logViewer.title")}>
          <IconButton size="small" color={failed ? "error" : "default"} aria-label={t("profiles.modals.logViewer.title")} onClick={() => setConsoleOpen(true)}>
            <Badge variant="dot" color="error" invisible={!failed}>
              <FeaturedPlayListRoundedIcon fontSize="small" />
            </Badge>
          </IconButton>
        </Tooltip>
      )}
      <Menu open={!!menu} anchorReference="anchorPosition" anchorPosition={menu ?? undefined} onClose={() => setMenu(null)}>
        <MenuItem onClick={() => (setMenu(null), setEditing(true))}>{t("profiles.components.menu.editFile")}</MenuItem>
        <MenuItem onClick={() => (setMenu(null), void openFile())}>{t("profiles.components.menu.openFile")}</MenuItem>
      </Menu>
      {editing && (
        <ProfileFileEditor
          uid={uid}
          path={script ? "profile-more:Script.js" : "profile-more:Merge.yaml"}
          language={script ? "javascript" : "yaml"}
          title={title}
          stage={script ? "globalScript" : "globalMerge"}
          defaultText={script ? DEFAULT_GLOBAL_SCRIPT : undefined}
          onSaved={onSaved}
          onClose={() => setEditing(false)}
        />
      )}
      {consoleOpen && <ScriptConsole entries={entries} onClose={() => setConsoleOpen(false)} />}
    </Box>
  );
}

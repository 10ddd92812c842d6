// The web dashboards: a list of URL templates, each change stored at once, each entry opened in the
// desktop's browser with the controller's host, port and secret filled in.
import { Fragment, useState } from "react";
import { Box, Button, IconButton, TextField, Tooltip, Typography } from "@mui/material";
import OpenInNewRoundedIcon from "@mui/icons-material/OpenInNewRounded";
import EditRoundedIcon from "@mui/icons-material/EditRounded";
import DeleteRoundedIcon from "@mui/icons-material/DeleteRounded";
import { useTranslation } from "react-i18next";

import { BaseEmpty } from "@/components/base";
import * as cmds from "@/services/cmds";
import { useClashInfo } from "@/services/core-config";
import { errorText, showNotice } from "@/services/notice";
import { useZelto } from "@/services/zelto";
import i18n from "@/services/i18n";
import { BUILTIN_WEB_UI, WebUiError, editWebUiList, webUiAddress } from "@/features/settings/api/web-ui";
import { SettingsDialog } from "@/features/settings/components/SettingsDialog";

function Template({ text }: { text: string }) {
  if (text === "") return <Typography component="span" sx={{ color: "text.disabled" }}>NULL</Typography>;
  return (
    <>
      {text.split(/(%host|%port|%secret)/).map((piece, i) =>
        /^%(host|port|secret)$/.test(piece) ? (
          <Box key={i} component="span" sx={{ color: "primary.main" }}>{piece}</Box>
        ) : (
          <Fragment key={i}>{piece}</Fragment>
        ),
      )}
    </>
  );
}

export function WebUiDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const { zelto, mutateZelto, patchZelto } = useZelto();
  const { clashInfo } = useClashInfo();
  const list = Array.isArray(zelto?.web_ui_list) ? (zelto.web_ui_list as string[]) : BUILTIN_WEB_UI;
  const [editing, setEditing] = useState<number | "new" | null>(null);
  const [text, setText] = useState("");

  const store = async (next: string[]) => {
    await mutateZelto((cur) => ({ ...cur, web_ui_list: next }));
    try {
      await patchZelto({ web_ui_list: next });
    } catch (e) {
      showNotice.error(e);
    }
  };
  const openEntry = async (template: string) => {
    try {
      const url = webUiAddress(template, clashInfo);
      if (url !== null) await cmds.openWebUrl(url);
    } catch (e) {
      const error = e instanceof WebUiError ? i18n.t(e.key, e.params) : errorText(e);
      showNotice.error("settings.modals.webUI.errors.openFailed", { error });
    }
  };
  const saveEdit = async () => {
    const edit = editing === "new" ? { add: text } : { index: editing as number, text };
    setEditing(null);
    await store(editWebUiList(list, edit));
  };

  const editor = (
    <Box sx={{ display: "flex", gap: 1, py: 1 }}>
      <TextField
        fullWidth
        size="small"
        autoFocus
        value={text}
        placeholder={t("settings.modals.webUI.messages.supportedPlaceholders")}
        inputProps={{ "aria-label": "web-ui-template" }}
        onChange={(e) => setText(e.target.value)}
      />
      <Button size="small" variant="contained" onClick={() => void saveEdit()}>{t("shared.actions.save")}</Button>
      <Button size="small" variant="outlined" onClick={() => setEditing(null)}>{t("shared.actions.cancel")}</Button>
    </Box>
  );

  return (
    <SettingsDialog
      open={open}
      testId="web-ui-dialog"
      title={t("settings.modals.webUI.title")}
      titleActions={
        <Button size="small" variant="contained" disabled={editing === "new"} onClick={() => { setText(""); setEditing("new"); }}>
          {t("shared.actions.new")}
        </Button>
      }
      width={450}
      contentSx={{ height: 300 }}
      disableOk
      cancelBtn={t("shared.actions.close")}
      onCancel={onClose}
    >
      {list.length === 0 && editing !== "new" && <BaseEmpty extra={<Typography sx={{ fontSize: 12 }}>{t("settings.modals.webUI.messages.placeholderInstruction")}</Typography>} />}
      {list.map((entry, i) =>
        editing === i ? (
          <Fragment key={i}>{editor}</Fragment>
        ) : (
          <Box key={i} data-testid="web-ui-entry" sx={{ display: "flex", alignItems: "center", py: 0.5, borderBottom: "1px solid var(--divider-color)" }}>
            <Tooltip title={entry}>
              <Typography sx={{ flex: 1, fontSize: 13, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}>
                <Template text={entry} />
              </Typography>
            </Tooltip>
            <Tooltip title={t("settings.modals.webUI.actions.openUrl")}>
              <IconButton size="small" aria-label={t("settings.modals.webUI.actions.openUrl")} onClick={() => void openEntry(entry)}>
                <OpenInNewRoundedIcon fontSize="inherit" />
              </IconButton>
            </Tooltip>
            <Tooltip title={t("shared.actions.edit")}>
              <IconButton size="small" onClick={() => { setText(entry); setEditing(i); }}>
                <EditRoundedIcon fontSize="inherit" />
              </IconButton>
            </Tooltip>
            <Tooltip title={t("shared.actions.delete")}>
              <IconButton size="small" color="error" onClick={() => void store(editWebUiList(list, { remove: i }))}>
                <DeleteRoundedIcon fontSize="inherit" />
              </IconButton>
            </Tooltip>
          </Box>
        ),
      )}
      {editing === "new" && editor}
    </SettingsDialog>
  );
}

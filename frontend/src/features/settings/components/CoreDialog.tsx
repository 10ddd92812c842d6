// The core dialog: the two core builds to choose from, with upgrade and restart. The list and the
// buttons exclude each other while one of them runs.
import { useState } from "react";
import { Button, Chip, CircularProgress, List, ListItemButton, ListItemText } from "@mui/material";
import { useTranslation } from "react-i18next";

import * as cmds from "@/services/cmds";
import * as mihomo from "@/services/mihomo";
import { revalidateKey } from "@/services/cache";
import { useClash } from "@/services/core-config";
import { runMutation } from "@/services/mutation";
import { showNotice } from "@/services/notice";
import { useZelto } from "@/services/zelto";
import { SettingsDialog } from "@/features/settings/components/SettingsDialog";

export const CORE_CHOICES = [
  { name: "Mihomo", core: "zelto-mihomo", chip: "settings.modals.clashCore.variants.release" },
  { name: "Mihomo Alpha", core: "zelto-mihomo-alpha", chip: "settings.modals.clashCore.variants.alpha" },
];

export function CoreDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const { zelto, mutateZelto } = useZelto();
  const { mutateVersion } = useClash();
  const current = typeof zelto?.clash_core === "string" ? zelto.clash_core : "zelto-mihomo";
  const [changing, setChanging] = useState<string | null>(null);
  const [upgrading, setUpgrading] = useState(false);
  const [restarting, setRestarting] = useState(false);

  const choose = async (core: string) => {
    if (core === current) return;
    setChanging(core);
    try {
      void runMutation(() => mihomo.closeAllConnections(), { id: "close-all-connections", errorNotice: false }).catch(() => undefined);
      const { ok, value } = await runMutation(() => cmds.changeClashCore(core), { id: "change-clash-core", errorNotice: false });
      if (!ok) return;
      // A failure comes back as the answer: a {code, detail, operation} record (a text from older builds).
      if ((typeof value === "string" && value !== "") || (value !== null && typeof value === "object")) {
        showNotice.error(value);
        return;
      }
      await mutateZelto();
      setTimeout(() => {
        void revalidateKey(["getClashConfig"]);
        void mutateVersion();
      }, 500);
    } catch (e) {
      showNotice.error(e);
    } finally {
      setChanging(null);
    }
  };
  const upgrade = async () => {
    setUpgrading(true);
    try {
      const { ok, value } = await runMutation(() => cmds.upgradeClashCore(), { id: "upgrade-clash-core" });
      if (ok)
        showNotice.success(value?.upgraded ? "settings.feedback.notifications.clash.versionUpdated" : "settings.feedback.notifications.clash.alreadyLatestVersion");
    } catch {
      /* shown by runMutation */
    } finally {
      setUpgrading(false);
    }
  };
  const restart = async () => {
    setRestarting(true);
    try {
      await runMutation(() => cmds.restartCore(), { id: "restart-core", successNotice: "settings.feedback.notifications.clash.restartSuccess" });
    } catch {
      /* shown by runMutation */
    } finally {
      setRestarting(false);
    }
  };
  const busy = changing !== null || upgrading || restarting;

  return (
    <SettingsDialog
      open={open}
      testId="core-dialog"
      title={t("settings.sections.clash.form.fields.clashCore")}
      titleActions={
        <>
          <Button size="small" variant="contained" disabled={restarting || changing !== null} onClick={() => void upgrade()}
            startIcon={upgrading ? <CircularProgress size={12} /> : undefined}>
            {t("shared.actions.upgrade")}
          </Button>
          <Button size="small" variant="contained" disabled={upgrading} onClick={() => void restart()}
            startIcon={restarting ? <CircularProgress size={12} /> : undefined}>
            {t("shared.actions.restart")}
          </Button>
        </>
      }
      width={400}
      contentSx={{ height: 180 }}
      disableOk
      cancelBtn={t("shared.actions.close")}
      onCancel={onClose}
    >
      <List>
        {CORE_CHOICES.map((c) => (
          <ListItemButton key={c.core} selected={c.core === current} disabled={busy} onClick={() => void choose(c.core)} data-testid={`core-${c.core}`}>
            <ListItemText primary={c.name} secondary={`/${c.core}`} />
            {changing === c.core ? <CircularProgress size={16} /> : <Chip size="small" label={t(c.chip)} />}
          </ListItemButton>
        ))}
      </List>
    </SettingsDialog>
  );
}

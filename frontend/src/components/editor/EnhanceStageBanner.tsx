// Where a merge or script file sits in the enhancement chain, shown above its editor: the stage's
// own line, the order sentence with the current stage highlighted, and the note that fields the
// app settings manage win over extensions.
import { Alert, Box } from "@mui/material";
import { Trans, useTranslation } from "react-i18next";

export type EnhanceStage = "globalMerge" | "globalScript" | "profileMerge" | "profileScript";

const STAGES: EnhanceStage[] = ["globalMerge", "globalScript", "profileMerge", "profileScript"];

export function EnhanceStageBanner({ stage }: { stage: EnhanceStage }) {
  const { t } = useTranslation();
  const part = (name: EnhanceStage) =>
    name === stage ? (
      <Box
        component="span"
        data-stage-current="true"
        sx={{ fontWeight: 700, bgcolor: "primary.main", color: "primary.contrastText", borderRadius: 1, px: 0.5 }}
      />
    ) : (
      <span />
    );
  return (
    <Alert severity="info" sx={{ mb: 1 }}>
      <div>{t(`profiles.modals.editor.enhance.${stage}`)}</div>
      <div>
        <Trans i18nKey="profiles.modals.editor.enhance.order" components={Object.fromEntries(STAGES.map((s) => [s, part(s)]))} />
      </div>
      <div>{t("profiles.modals.editor.enhance.settingsPriority")}</div>
    </Alert>
  );
}

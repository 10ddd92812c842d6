// The profiles page: the header's actions, and the read-only view of the runtime configuration.
import { useRef } from "react";
import { IconButton, Tooltip } from "@mui/material";
import TextSnippetOutlinedIcon from "@mui/icons-material/TextSnippetOutlined";
import { useTranslation } from "react-i18next";

import { BasePage } from "@/components/base";
import { RuntimeConfigViewer, type RuntimeConfigViewerRef } from "@/components/editor";

export function ProfilesPage() {
  const { t } = useTranslation();
  const runtimeViewer = useRef<RuntimeConfigViewerRef>(null);
  return (
    <BasePage
      full
      title={t("profiles.page.title")}
      header={
        <Tooltip title={t("profiles.page.actions.viewRuntimeConfig")}>
          <IconButton size="small" color="inherit" aria-label={t("profiles.page.actions.viewRuntimeConfig")} onClick={() => runtimeViewer.current?.open()}>
            <TextSnippetOutlinedIcon />
          </IconButton>
        </Tooltip>
      }
    >
      <RuntimeConfigViewer ref={runtimeViewer} />
    </BasePage>
  );
}

// The runtime configuration, read-only, in the editor dialog. Settings and profiles pages hold a ref
// and call `open`; every opening reads the configuration again.
import { forwardRef, useImperativeHandle, useState } from "react";
import { Chip } from "@mui/material";
import { useTranslation } from "react-i18next";

import { EditorViewer } from "@/components/editor/EditorViewer";
import { getRuntimeYaml } from "@/services/cmds";

export interface RuntimeConfigViewerRef {
  open: () => void;
  close: () => void;
}

/** What the viewer shows when the configuration cannot be read or is empty. */
export const RUNTIME_YAML_ERROR_TEXT = "# Error getting runtime yaml\n";

export const RuntimeConfigViewer = forwardRef<RuntimeConfigViewerRef>(function RuntimeConfigViewer(_props, ref) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [loading, setLoading] = useState(false);
  const [text, setText] = useState("");

  useImperativeHandle(ref, () => ({
    open: () => {
      setOpen(true);
      setLoading(true);
      setText("");
      getRuntimeYaml()
        .then((yaml) => setText(yaml || RUNTIME_YAML_ERROR_TEXT))
        .catch(() => setText(RUNTIME_YAML_ERROR_TEXT))
        .finally(() => setLoading(false));
    },
    close: () => setOpen(false),
  }));

  return (
    <EditorViewer
      open={open}
      title={
        <>
          {t("settings.components.zelto.advanced.fields.runtimeConfig")}
          <Chip label={t("shared.labels.readOnly")} size="small" sx={{ ml: 1 }} />
        </>
      }
      value={text}
      language="yaml"
      path="runtime-config.yaml"
      readOnly
      loading={loading}
      onClose={() => setOpen(false)}
    />
  );
});

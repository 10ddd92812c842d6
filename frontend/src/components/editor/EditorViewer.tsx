// The one dialog every text file of the window is edited in. The caller owns the text: the dialog
// shows `value`, reports edits through `onChange` and never writes a file itself. Save awaits the
// caller's `onSave` and closes afterwards, unless `onSave` answers false: then the caller has told the
// user why (the back end's notice of a refused save) and the dialog stays open with the user's work.
// A thrown error is shown and keeps the dialog open too.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Box, Button, ButtonGroup, Dialog, DialogActions, DialogContent, DialogTitle, IconButton, Tooltip, useTheme } from "@mui/material";
import ContentPasteRoundedIcon from "@mui/icons-material/ContentPasteRounded";
import FormatPaintRoundedIcon from "@mui/icons-material/FormatPaintRounded";
import OpenInFullRoundedIcon from "@mui/icons-material/OpenInFullRounded";
import CloseFullscreenRoundedIcon from "@mui/icons-material/CloseFullscreenRounded";
import { useTranslation } from "react-i18next";

import { BaseLoadingOverlay } from "@/components/base";
import { CodeEditor, EDITOR_FONT_FAMILY, type EditorInstance, type EditorLanguage, type EditorOptions } from "@/components/editor/CodeEditor";
import { readClipboardText } from "@/services/cmds";
import { useLockFn } from "@/services/mutation";
import { showNotice } from "@/services/notice";
import { currentWindow } from "@/services/window";

export interface EditorViewerProps {
  open: boolean;
  title?: ReactNode;
  description?: ReactNode;
  value: string;
  language: EditorLanguage;
  path?: string;
  readOnly?: boolean;
  loading?: boolean;
  dirty?: boolean;
  saveDisabled?: boolean;
  onChange?: (value: string) => void;
  /** May be asynchronous; answering false keeps the dialog open (the caller has said why). */
  onSave?: () => unknown;
  onResetToDefault?: () => void;
  onClose: () => void;
}

/** Editor options shared by the dialog and the advanced views (which drop the dialog-only ones). */
export function baseEditorOptions(): EditorOptions {
  return {
    tabSize: 2,
    minimap: { enabled: typeof document !== "undefined" && document.documentElement.clientWidth >= 1500 },
    mouseWheelZoom: true,
    quickSuggestions: { strings: true, comments: true, other: true },
    padding: { top: 33 },
    fontLigatures: false,
    smoothScrolling: true,
    fontFamily: EDITOR_FONT_FAMILY,
  };
}

/** Replaces every selection by `text` as one undoable step, leaving the cursors behind the text. */
export function insertAtSelections(editor: EditorInstance, text: string): void {
  const selections = editor.getSelections() ?? [];
  if (selections.length === 0) return;
  editor.pushUndoStop();
  editor.executeEdits(
    "paste",
    selections.map((range) => ({ range, text, forceMoveMarkers: true })),
  );
  editor.pushUndoStop();
  editor.focus();
}

const RESIZE_DEBOUNCE_MS = 100;

export function EditorViewer(props: EditorViewerProps) {
  const { open, title, description, value, language, path, readOnly = false, loading = false, dirty, saveDisabled = false } = props;
  const { onChange, onSave, onResetToDefault, onClose } = props;
  const { t } = useTranslation();
  const dark = useTheme().palette.mode === "dark";
  const editorRef = useRef<EditorInstance | null>(null);
  const [maximized, setMaximized] = useState(false);

  const readMaximized = useCallback(async () => {
    try {
      setMaximized(await currentWindow.isMaximized());
    } catch (e) {
      console.warn("[EditorViewer] window state unavailable:", e);
    }
    editorRef.current?.layout();
  }, []);

  // The window's maximised state is read on opening and after every resize (debounced).
  useEffect(() => {
    if (!open) return;
    void readMaximized();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const unlisten = currentWindow.onResized(() => {
      clearTimeout(timer);
      timer = setTimeout(() => void readMaximized(), RESIZE_DEBOUNCE_MS);
    });
    return () => {
      clearTimeout(timer);
      void unlisten.then((off) => off());
    };
  }, [open, readMaximized]);

  const options = useMemo<EditorOptions>(
    () => ({
      ...baseEditorOptions(),
      automaticLayout: true,
      readOnly,
      readOnlyMessage: { value: t("profiles.modals.editor.messages.readOnly") },
      renderValidationDecorations: "on",
    }),
    [readOnly, t],
  );

  const paste = async () => {
    try {
      const text = await readClipboardText();
      if (!text || !editorRef.current) return;
      insertAtSelections(editorRef.current, text);
    } catch (e) {
      showNotice.error(e);
    }
  };

  const format = async () => {
    try {
      await editorRef.current?.getAction("editor.action.formatDocument")?.run();
    } catch (e) {
      showNotice.error(e);
    }
  };

  const toggleMaximized = async () => {
    try {
      const now = await currentWindow.isMaximized();
      await currentWindow.call(now ? "unmaximize" : "maximize");
    } catch (e) {
      showNotice.error(e);
    }
    await readMaximized();
  };

  const save = useLockFn(async () => {
    try {
      if (readOnly) return onClose();
      const outcome = await onSave?.();
      if (outcome === false) return;
      onClose();
    } catch (e) {
      showNotice.error(e);
    }
  });

  const close = () => {
    try {
      onClose();
    } catch (e) {
      showNotice.error(e);
    }
  };

  const saveOff = loading || saveDisabled || dirty === false;

  return (
    <Dialog open={open} onClose={close} maxWidth="xl" fullWidth disableEnforceFocus>
      <DialogTitle>{title ?? t("profiles.components.menu.editFile")}</DialogTitle>
      <DialogContent sx={{ width: "auto", height: "calc(100vh - 185px)", display: "flex", flexDirection: "column", position: "relative", pb: 1 }}>
        {description}
        <Box sx={{ position: "relative", flex: 1, minHeight: 0 }}>
          {loading ? (
            <BaseLoadingOverlay isLoading />
          ) : (
            <CodeEditor
              language={language}
              path={path}
              value={value}
              theme={dark ? "dark" : "light"}
              options={options}
              onMount={(editor) => {
                editorRef.current = editor;
                editor.layout();
              }}
              onChange={(text) => onChange?.(text)}
            />
          )}
          <ButtonGroup variant="contained" sx={{ position: "absolute", left: 14, bottom: 8, zIndex: 2 }}>
            {!readOnly && (
              <Tooltip title={t("profiles.page.importForm.actions.paste")}>
                <span>
                  <IconButton size="medium" color="inherit" disabled={loading} aria-label={t("profiles.page.importForm.actions.paste")} onClick={paste}>
                    <ContentPasteRoundedIcon fontSize="inherit" />
                  </IconButton>
                </span>
              </Tooltip>
            )}
            {!readOnly && (
              <Tooltip title={t("profiles.modals.editor.actions.format")}>
                <span>
                  <IconButton size="medium" color="inherit" disabled={loading} aria-label={t("profiles.modals.editor.actions.format")} onClick={format}>
                    <FormatPaintRoundedIcon fontSize="inherit" />
                  </IconButton>
                </span>
              </Tooltip>
            )}
            <Tooltip title={t(maximized ? "shared.window.minimize" : "shared.window.maximize")}>
              <IconButton size="medium" color="inherit" aria-label={t(maximized ? "shared.window.minimize" : "shared.window.maximize")} onClick={toggleMaximized}>
                {maximized ? <CloseFullscreenRoundedIcon fontSize="inherit" /> : <OpenInFullRoundedIcon fontSize="inherit" />}
              </IconButton>
            </Tooltip>
          </ButtonGroup>
        </Box>
      </DialogContent>
      <DialogActions>
        {!readOnly && onResetToDefault && (
          <Button onClick={onResetToDefault} color="warning" variant="outlined" disabled={loading}>
            {t("shared.actions.resetToDefault")}
          </Button>
        )}
        <Button onClick={close} variant="outlined">
          {t(readOnly ? "shared.actions.close" : "shared.actions.cancel")}
        </Button>
        {!readOnly && (
          <Button onClick={() => void save()} variant="contained" disabled={saveOff}>
            {t("shared.actions.save")}
          </Button>
        )}
      </DialogActions>
    </Dialog>
  );
}

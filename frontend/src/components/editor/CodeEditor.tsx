// The bare code editor, shared by the editor dialog and the visual editors' advanced views. It loads
// the editor library on first use (see monaco-loader.ts), opens one model per virtual path (the path's
// extension decides whether the core configuration schema applies; a model without a path gets syntax
// checks only), keeps the model's text in step with `value` and reports edits through `onChange`.
// The editor and its model are disposed when the component goes away.
import { useEffect, useRef, useState } from "react";
import { Box } from "@mui/material";

import { loadMonaco, loadedMonaco, type Monaco } from "@/components/editor/monaco-loader";
import { showNotice } from "@/services/notice";

import type * as MonacoApi from "monaco-editor/esm/vs/editor/editor.api.js";

export type EditorInstance = MonacoApi.editor.IStandaloneCodeEditor;
export type EditorOptions = MonacoApi.editor.IStandaloneEditorConstructionOptions;
export type EditorLanguage = "yaml" | "javascript" | "css";

export interface CodeEditorProps {
  height?: string | number;
  language: EditorLanguage;
  value: string;
  /** Virtual path naming the model, e.g. "profile:<uid>.yaml"; none for an anonymous model. */
  path?: string;
  theme?: "light" | "dark";
  options?: EditorOptions;
  onMount?: (editor: EditorInstance, monaco: Monaco) => void;
  onChange?: (value: string) => void;
}

/** Four programming fonts, the platform's monospace fonts, then an emoji font. */
export const EDITOR_FONT_FAMILY =
  '"Fira Code", "JetBrains Mono", "Cascadia Code", "Source Code Pro", "DejaVu Sans Mono", "Liberation Mono", Menlo, Consolas, monospace, "Noto Color Emoji"';

/** The model URI of a virtual path; the extension at its end is what the schema's file patterns see. */
export const modelUri = (monaco: Monaco, path: string) => monaco.Uri.parse(`inmemory://editor/${encodeURIComponent(path)}`);

export function CodeEditor(props: CodeEditorProps) {
  const { height = "100%", language, value, path, theme = "light", options, onMount, onChange } = props;
  const host = useRef<HTMLDivElement>(null);
  const [monaco, setMonaco] = useState<Monaco | null>(loadedMonaco);
  const [editor, setEditor] = useState<EditorInstance | null>(null);
  const latest = useRef({ value, onChange, onMount, options });
  latest.current = { value, onChange, onMount, options };

  useEffect(() => {
    if (monaco) return;
    let live = true;
    loadMonaco().then(
      (m) => live && setMonaco(() => m),
      (e) => showNotice.error(e),
    );
    return () => {
      live = false;
    };
  }, [monaco]);

  // One editor and one model per mount and path; both are disposed with it.
  useEffect(() => {
    if (!monaco || !host.current) return;
    const uri = path === undefined ? undefined : modelUri(monaco, path);
    const model = (uri && monaco.editor.getModel(uri)) || monaco.editor.createModel(latest.current.value, language, uri);
    if (model.getValue() !== latest.current.value) model.setValue(latest.current.value);
    const instance = monaco.editor.create(host.current, { ...latest.current.options, model });
    const changes = model.onDidChangeContent(() => latest.current.onChange?.(model.getValue() ?? ""));
    setEditor(instance);
    latest.current.onMount?.(instance, monaco);
    return () => {
      changes.dispose();
      instance.dispose();
      model.dispose();
      setEditor(null);
    };
  }, [monaco, path, language]);

  useEffect(() => {
    const model = editor?.getModel();
    if (model && model.getValue() !== value) model.setValue(value);
  }, [editor, value]);

  useEffect(() => {
    if (editor && options) editor.updateOptions(options);
  }, [editor, options]);

  useEffect(() => {
    monaco?.editor.setTheme(theme === "dark" ? "vs-dark" : "vs");
  }, [monaco, theme]);

  return <Box ref={host} data-testid="code-editor" sx={{ height, width: "100%" }} />;
}

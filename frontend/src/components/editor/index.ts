// The editor parts other folders use: the dialog, its document state, the runtime configuration
// viewer, the enhancement-order banner and the bare code editor for embedded views.
export { CodeEditor, type CodeEditorProps, type EditorInstance, type EditorLanguage, type EditorOptions } from "@/components/editor/CodeEditor";
export { EditorViewer, baseEditorOptions, insertAtSelections, type EditorViewerProps } from "@/components/editor/EditorViewer";
export { EnhanceStageBanner, type EnhanceStage } from "@/components/editor/EnhanceStageBanner";
export { RuntimeConfigViewer, RUNTIME_YAML_ERROR_TEXT, type RuntimeConfigViewerRef } from "@/components/editor/RuntimeConfigViewer";
export { useEditorDocument, type EditorDocument } from "@/components/editor/use-editor-document";
export { loadMonaco, workerKind, type Monaco } from "@/components/editor/monaco-loader";

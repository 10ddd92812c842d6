// One-time set-up of the code editor, shared by every editor dialog and advanced view of the page.
// The first editor shown starts it; the library, the language workers, the YAML support, the core
// configuration schema and the PAC declarations load in parallel, and the editor area stays empty
// until they are there. Afterwards the library stays loaded for the page's life.
import type * as MonacoApi from "monaco-editor/esm/vs/editor/editor.api.js";

export type Monaco = typeof MonacoApi;

/** A worker constructor as Vite's `?worker` imports give it. */
type WorkerFactory = new () => Worker;

/** Which worker serves a language label: style sheets share one, scripts share one, YAML has its own. */
export function workerKind(label: string): "css" | "ts" | "yaml" | "editor" {
  if (label === "css" || label === "scss" || label === "less") return "css";
  if (label === "typescript" || label === "javascript") return "ts";
  if (label === "yaml") return "yaml";
  return "editor";
}

let loading: Promise<Monaco> | null = null;
let loaded: Monaco | null = null;

/** The library when its set-up has finished, else null. */
export const loadedMonaco = () => loaded;

export function loadMonaco(): Promise<Monaco> {
  loading ??= setUp().then(
    (monaco) => (loaded = monaco),
    (error) => {
      loading = null; // a failed load (a missing asset) may be tried again by the next editor
      throw error;
    },
  );
  return loading;
}

async function setUp(): Promise<Monaco> {
  const [monaco, yaml, schema, pac, editorWorker, tsWorker, cssWorker, yamlWorker] = await Promise.all([
    import("@/components/editor/monaco-bundle"),
    import("monaco-yaml"),
    import("@/components/editor/core-config-schema"),
    import("@/components/editor/pac-declarations"),
    import("monaco-editor/esm/vs/editor/editor.worker.js?worker"),
    import("monaco-editor/esm/vs/language/typescript/ts.worker.js?worker"),
    import("monaco-editor/esm/vs/language/css/css.worker.js?worker"),
    import("monaco-yaml/yaml.worker.js?worker"),
  ]);
  const workers: Record<ReturnType<typeof workerKind>, WorkerFactory> = {
    editor: editorWorker.default,
    ts: tsWorker.default,
    css: cssWorker.default,
    yaml: yamlWorker.default,
  };
  // Language services that ask for a worker by label alone get it from the same table.
  (self as unknown as { MonacoEnvironment: unknown }).MonacoEnvironment = {
    getWorker: (_moduleId: string, label: string) => new workers[workerKind(label)](),
  };

  monaco.languages.typescript.javascriptDefaults.addExtraLib(pac.PAC_DECLARATIONS, pac.PAC_DECLARATIONS_NAME);

  yaml.configureMonacoYaml(monaco, {
    validate: true,
    enableSchemaRequest: true,
    completion: true,
    hover: true,
    schemas: [{ uri: schema.CORE_CONFIG_SCHEMA_URI, fileMatch: ["**/*.yaml", "**/*.yml"], schema: schema.coreConfigSchema as never }],
  });
  return monaco;
}

// The parts of the code-editor library the window uses: the editor with all its contributions
// (find, multi-cursor, formatting, read-only messages), highlighting of YAML, JavaScript and CSS,
// and the JavaScript and CSS language services. YAML's language service comes from monaco-yaml.
// Only `monaco-loader.ts` imports this file, lazily, so the library stays out of the page's first load.
import "monaco-editor/esm/vs/editor/editor.all.js";
import "monaco-editor/esm/vs/basic-languages/yaml/yaml.contribution.js";
import "monaco-editor/esm/vs/basic-languages/javascript/javascript.contribution.js";
import "monaco-editor/esm/vs/basic-languages/css/css.contribution.js";
import "monaco-editor/esm/vs/language/typescript/monaco.contribution.js";
import "monaco-editor/esm/vs/language/css/monaco.contribution.js";

export * from "monaco-editor/esm/vs/editor/editor.api.js";

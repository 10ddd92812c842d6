// Lint of the front end: typescript-eslint, the React hooks rules, and the import rules that hold the
// folder layers (see README.md, "Layers"). `lintConfig(root)` builds the configuration for a front-end
// tree rooted at `root`, so that the lint check's fixture tree is checked by exactly these rules.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import js from "@eslint/js";
import importPlugin from "eslint-plugin-import";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

const SOURCE = "{ts,tsx}";

/** The feature folders under `src/features`, read from the tree so a new one gets its zones at once. */
function featureNames(root) {
  const dir = path.join(root, "src/features");
  if (!fs.existsSync(dir)) return [];
  return fs
    .readdirSync(dir, { withFileTypes: true })
    .filter((e) => e.isDirectory())
    .map((e) => e.name)
    .sort();
}

/** The import zones: which folder may not import which. */
export function layerZones(root) {
  const features = featureNames(root);
  const insides = (names) => ({ from: names.map((name) => `./src/features/${name}`), except: ["./index.ts"] });
  const zones = [];
  for (const name of features) {
    const others = features.filter((other) => other !== name);
    if (others.length === 0) continue;
    zones.push({
      target: `./src/features/${name}`,
      ...insides(others),
      message: "A feature reaches another feature only through that feature's index.ts.",
    });
  }
  if (features.length > 0)
    zones.push({
      target: ["./src/layout", "./src/main"],
      ...insides(features),
      message: "The window shell and start-up reach a feature only through its index.ts.",
    });
  zones.push(
    {
      target: ["./src/features", "./src/layout"],
      from: "./src/main",
      message: "main/ puts the window together: the pages and the window shell import nothing of it.",
    },
    {
      target: "./src/services",
      from: ["./src/features", "./src/components", "./src/layout", "./src/main"],
      message: "services/ is below every part of the window and imports none of them.",
    },
    {
      target: "./src/components",
      from: ["./src/features", "./src/layout", "./src/main"],
      message: "Shared components know no feature, layout or start-up code.",
    },
    {
      target: "./src/utils",
      from: ["./src/features", "./src/services", "./src/components", "./src/layout", "./src/main"],
      message: "utils/ holds plain helpers that import nothing else of the front end.",
    },
  );
  return zones;
}

export function lintConfig(root) {
  return tseslint.config(
    { ignores: ["dist/**", "node_modules/**", "tests/lint/fixture/**"] },
    {
      files: ["**/*.{js,mjs}"],
      extends: [js.configs.recommended],
      languageOptions: { globals: { ...globals.node } },
      rules: { "no-empty": ["error", { allowEmptyCatch: true }] },
    },
    // The browser checks hand functions to the page, which run there.
    { files: ["tests/browser/**/*.mjs"], languageOptions: { globals: { ...globals.node, ...globals.browser } } },
    {
      files: [`src/**/*.${SOURCE}`, `tests/**/*.${SOURCE}`, "vite.config.ts"],
      extends: [js.configs.recommended, ...tseslint.configs.recommended],
      plugins: { "react-hooks": reactHooks, import: importPlugin },
      languageOptions: { globals: { ...globals.browser } },
      settings: {
        "import/resolver": { typescript: { project: path.join(root, "tsconfig.json") } },
        "import/extensions": [".ts", ".tsx", ".js", ".mjs"],
        // Packages are not parsed: the cycle check walks only our own modules.
        "import/ignore": ["node_modules"],
        "import/parsers": { "@typescript-eslint/parser": [".ts", ".tsx"] },
      },
      rules: {
        "react-hooks/rules-of-hooks": "error",
        "react-hooks/exhaustive-deps": "error",
        // The zones and the cycle check see only imports they can resolve: an unresolved one is an error.
        "import/no-unresolved": "error",
        "import/no-restricted-paths": ["error", { basePath: root, zones: layerZones(root) }],
        "import/no-cycle": ["error", { ignoreExternal: true }],
        // `any` marks the untyped edges (polyfills, the loose signatures of SWR and i18next, test casts);
        // tsc's strict mode checks the rest.
        "@typescript-eslint/no-explicit-any": "off",
        "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
      },
    },
  );
}

export default lintConfig(path.dirname(fileURLToPath(import.meta.url)));

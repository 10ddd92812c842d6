// Runs the front end's lint configuration over a small fixture tree with one fault of each kind the
// layers forbid, and checks that exactly those faults are reported: a feature importing another
// feature's insides, services/ importing a feature, a page or the window shell importing start-up, an
// import cycle, a hook called under a condition and an import nothing resolves. Clean files (a feature
// through another's index.ts, a feature using services/, start-up using the window shell) must pass. Exit status 0 when the report matches.
import path from "node:path";
import { fileURLToPath } from "node:url";

import { ESLint } from "eslint";

import { lintConfig } from "../../eslint.config.js";

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), "fixture");

const expected = [
  "src/features/alpha/api/missing.ts:2 import/no-unresolved",
  "src/features/alpha/hooks/use-alpha.ts:4 import/no-restricted-paths",
  "src/features/beta/api/reaches-main.ts:2 import/no-restricted-paths",
  "src/features/beta/hooks/use-beta.ts:13 react-hooks/rules-of-hooks",
  "src/layout/reaches-main.ts:2 import/no-restricted-paths",
  "src/layout/shell.ts:4 import/no-restricted-paths",
  "src/services/cycle-a.ts:2 import/no-cycle",
  "src/services/cycle-b.ts:1 import/no-cycle",
  "src/services/reaches-up.ts:2 import/no-restricted-paths",
];

const eslint = new ESLint({ cwd: root, overrideConfigFile: true, overrideConfig: lintConfig(root) });
const results = await eslint.lintFiles(["src"]);
const found = results
  .flatMap((r) => r.messages.map((m) => `${path.relative(root, r.filePath)}:${m.line} ${m.ruleId ?? m.message}`))
  .sort();

const missing = expected.filter((e) => !found.includes(e));
const extra = found.filter((f) => !expected.includes(f));
for (const m of missing) console.error(`lint fixture: not reported: ${m}`);
for (const e of extra) console.error(`lint fixture: reported but not expected: ${e}`);
if (results.length < 10) console.error(`lint fixture: only ${results.length} files were linted`);
if (missing.length || extra.length || results.length < 10) process.exit(1);
console.log(`lint fixture: ${expected.length} faults reported as expected, ${results.length} files linted`);

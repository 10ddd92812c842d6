// Build step: checks the translation catalogues (locales/<code>/<namespace>.json) against English.
// Every language must have each English namespace and key, each text with the same placeholders
// ("{{name}}") and tags ("<b>", "</b>"), and nothing English lacks. At run time a missing key quietly
// shows the Chinese text and a lost placeholder quietly drops its value, so the faults are caught
// here: the front end's build runs this before Vite (a broken catalogue stops the build), and the
// front-end tests run it too.
//
//   node scripts/check-catalogues.mjs [LOCALES_DIR]
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const REFERENCE = "en";
const TOKEN = /\{\{\s*[^{}]+?\s*\}\}|<\/?[A-Za-z][A-Za-z0-9]*\s*\/?>/g;

/** The placeholders and tags of a text, in a canonical order ("{{ n }}" reads as "{{n}}"). */
export function tokensOf(text) {
  const found = new Set((text.match(TOKEN) ?? []).map((t) => t.replace(/\s+/g, "")));
  return [...found].sort();
}

function readCatalogue(file, problems, where) {
  let data;
  try {
    data = JSON.parse(readFileSync(file, "utf8"));
  } catch (e) {
    problems.push(`${where}: not readable JSON (${e.message})`);
    return null;
  }
  if (!data || typeof data !== "object" || Array.isArray(data)) {
    problems.push(`${where}: not an object`);
    return null;
  }
  return data;
}

/** Flattens a namespace into key -> text; a value that is neither group nor text is a problem. */
function flatten(node, prefix, out, problems, where) {
  for (const [name, value] of Object.entries(node)) {
    const key = prefix + name;
    if (typeof value === "string") out.set(key, value);
    else if (value && typeof value === "object" && !Array.isArray(value)) flatten(value, `${key}.`, out, problems, where);
    else problems.push(`${where}: ${key} is neither a text nor a group`);
  }
  return out;
}

function namespacesOf(dir) {
  return readdirSync(dir).filter((f) => f.endsWith(".json")).map((f) => f.slice(0, -5)).sort();
}

/** Every problem found in the catalogues under `dir`, one line each; empty when they are sound. */
export function checkCatalogues(dir) {
  const problems = [];
  const refDir = join(dir, REFERENCE);
  if (!existsSync(refDir)) return [`${dir}: no "${REFERENCE}" catalogues`];
  const languages = readdirSync(dir).filter((d) => d !== REFERENCE && statSync(join(dir, d)).isDirectory()).sort();

  for (const ns of namespacesOf(refDir)) {
    const refData = readCatalogue(join(refDir, `${ns}.json`), problems, `${REFERENCE}/${ns}`);
    if (!refData) continue;
    const ref = flatten(refData, `${ns}.`, new Map(), problems, `${REFERENCE}/${ns}`);
    for (const lang of languages) {
      const file = join(dir, lang, `${ns}.json`);
      if (!existsSync(file)) {
        problems.push(`${lang}: missing namespace ${ns}`);
        continue;
      }
      const data = readCatalogue(file, problems, `${lang}/${ns}`);
      if (!data) continue;
      const texts = flatten(data, `${ns}.`, new Map(), problems, `${lang}/${ns}`);
      for (const [key, english] of ref) {
        if (!texts.has(key)) {
          problems.push(`${lang}: missing ${key}`);
          continue;
        }
        const want = tokensOf(english);
        const got = tokensOf(texts.get(key));
        if (want.join(" ") !== got.join(" "))
          problems.push(`${lang}: ${key} has ${got.join(" ") || "no placeholders"} where English has ${want.join(" ") || "none"}`);
      }
      for (const key of texts.keys()) if (!ref.has(key)) problems.push(`${lang}: unknown key ${key}`);
    }
  }
  for (const lang of languages) {
    for (const ns of namespacesOf(join(dir, lang)))
      if (!existsSync(join(refDir, `${ns}.json`))) problems.push(`${lang}: unknown namespace ${ns}`);
  }
  return problems;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const dir = resolve(process.argv[2] ?? join(fileURLToPath(new URL("..", import.meta.url)), "locales"));
  const problems = checkCatalogues(dir);
  for (const p of problems) console.error(`check-catalogues: ${p}`);
  process.exit(problems.length ? 1 : 0);
}

// Build step: checks the translation catalogues (locales/<code>/<namespace>.json) against English.
// Every language must have each English namespace and key, each text with the same placeholders
// ("{{name}}") and tags ("<b>", "</b>"), and nothing English lacks. A text that counts has one key
// per plural form of its language ("_one", "_few", "_other"…, the forms the front end's plural rules
// give the language, src/services/plural-rules.json); its forms may leave out "{{count}}" where a
// language writes the number as a word. No text but a Chinese or Japanese one holds Chinese
// characters. At run time a missing key quietly shows the Chinese text and a lost placeholder
// quietly drops its value, so the faults are caught here: the front end's build runs this before
// Vite (a broken catalogue stops the build), and the front-end tests run it too.
//
//   node scripts/check-catalogues.mjs [LOCALES_DIR]
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const REFERENCE = "en";
const FORMS = ["zero", "one", "two", "few", "many", "other"];
// The front end's own table (a URL written as `new URL(…, import.meta.url)` would be Vite's asset
// under Vitest).
const SCRIPT_URL = import.meta.url;
const PLURAL_TAGS = JSON.parse(readFileSync(new URL("../src/services/plural-rules.json", SCRIPT_URL), "utf8"));
// The languages whose texts are written with Chinese characters.
const HAN_WRITTEN = new Set(["zh", "zhtw", "jp"]);
const HAN = /\p{Script=Han}/u;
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

/** The plural forms of `lang`'s texts that count, in the order of FORMS. */
export function pluralFormsOf(lang) {
  const tag = PLURAL_TAGS[lang] === undefined ? lang : PLURAL_TAGS[lang];
  if (tag === null) return ["other"];
  const forms = new Intl.PluralRules(tag).resolvedOptions().pluralCategories;
  return FORMS.filter((f) => forms.includes(f));
}

/** The text keys of English that count, by their key without the form: those with an "_other" form. */
function countingKeys(ref) {
  const bases = new Set();
  for (const key of ref.keys()) if (key.endsWith("_other")) bases.add(key.slice(0, -"_other".length));
  return bases;
}

const baseOf = (key, bases) => {
  const cut = key.lastIndexOf("_");
  return cut > 0 && FORMS.includes(key.slice(cut + 1)) && bases.has(key.slice(0, cut)) ? key.slice(0, cut) : null;
};

/** The problems of one language's namespace against English's. */
function compare(lang, texts, ref, bases, problems) {
  const tokenProblem = (key, text, english, mayDropCount) => {
    let want = tokensOf(english);
    const got = tokensOf(text);
    if (mayDropCount && !got.includes("{{count}}")) want = want.filter((t) => t !== "{{count}}");
    if (want.join(" ") !== got.join(" "))
      problems.push(`${lang}: ${key} has ${got.join(" ") || "no placeholders"} where English has ${want.join(" ") || "none"}`);
  };
  for (const [key, english] of ref) {
    if (baseOf(key, bases)) continue;
    if (!texts.has(key)) {
      problems.push(`${lang}: missing ${key}`);
      continue;
    }
    tokenProblem(key, texts.get(key), english, false);
  }
  const forms = pluralFormsOf(lang);
  for (const base of bases) {
    for (const form of forms) {
      const key = `${base}_${form}`;
      if (!texts.has(key)) problems.push(`${lang}: missing ${key}`);
      else tokenProblem(key, texts.get(key), ref.get(`${base}_other`), form !== "other");
    }
  }
  for (const key of texts.keys()) {
    const base = baseOf(key, bases);
    if (base ? !forms.includes(key.slice(base.length + 1)) : !ref.has(key)) problems.push(`${lang}: unknown key ${key}`);
  }
  if (!HAN_WRITTEN.has(lang))
    for (const [key, text] of texts) if (HAN.test(text)) problems.push(`${lang}: ${key} holds Chinese text`);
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
    const bases = countingKeys(ref);
    compare(REFERENCE, ref, ref, bases, problems);
    for (const lang of languages) {
      const file = join(dir, lang, `${ns}.json`);
      if (!existsSync(file)) {
        problems.push(`${lang}: missing namespace ${ns}`);
        continue;
      }
      const data = readCatalogue(file, problems, `${lang}/${ns}`);
      if (!data) continue;
      compare(lang, flatten(data, `${ns}.`, new Map(), problems, `${lang}/${ns}`), ref, bases, problems);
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

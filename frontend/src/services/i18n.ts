// Translations: 14 languages, 20 namespaces, each catalog a chunk of its own loaded on demand.
// All namespaces of a language live in one resource namespace with the namespace names as
// top-level groups, so a key is looked up by its full dotted path ("layout.components…").
// Chinese is the default and the fallback: a language whose catalogs fail to load shows Chinese.
// Dates follow the language: the date library's relative times and the browser's date formats.
import dayjs from "dayjs";
import "dayjs/locale/ar";
import "dayjs/locale/de";
import "dayjs/locale/es";
import "dayjs/locale/fa";
import "dayjs/locale/id";
import "dayjs/locale/ja";
import "dayjs/locale/ko";
import "dayjs/locale/pt";
import "dayjs/locale/ru";
import "dayjs/locale/tr";
import "dayjs/locale/zh-cn";
import "dayjs/locale/zh-tw";
import i18next from "i18next";
import { initReactI18next } from "react-i18next";

import pluralRules from "@/services/plural-rules.json";

export const SUPPORTED_LANGUAGES = [
  { code: "en", label: "English" },
  { code: "ru", label: "Русский" },
  { code: "zh", label: "简体中文" },
  { code: "fa", label: "فارسی" },
  { code: "tt", label: "Татар" },
  { code: "id", label: "Bahasa Indonesia" },
  { code: "ar", label: "العربية" },
  { code: "ko", label: "한국어" },
  { code: "tr", label: "Türkçe" },
  { code: "de", label: "Deutsch" },
  { code: "es", label: "Español" },
  { code: "jp", label: "日本語" },
  { code: "zhtw", label: "繁體中文" },
  { code: "pt", label: "Português" },
] as const;

export const NAMESPACES = [
  "layout", "home", "shared", "settings", "profiles", "proxies", "tests", "rules", "connections", "logs",
  "common", "plans", "user", "login", "register", "forget", "cart", "orderIndex", "orderDetail", "repair",
] as const;

/**
 * The language tags behind the codes, for the browser's date formats: "jp" and "zhtw" are no tags.
 * The browser may lack Tatar; its readers then get Russian dates.
 */
const DATE_TAGS: Record<string, string[]> = {
  en: ["en"], ru: ["ru"], zh: ["zh-CN"], fa: ["fa"], tt: ["tt", "ru"], id: ["id"], ar: ["ar"], ko: ["ko"],
  tr: ["tr"], de: ["de"], es: ["es"], jp: ["ja"], zhtw: ["zh-TW"], pt: ["pt"],
};
/** The date library's texts for each code; it has none for Tatar. */
const DAYJS_LOCALES: Record<string, string> = {
  en: "en", ru: "ru", zh: "zh-cn", fa: "fa", tt: "ru", id: "id", ar: "ar", ko: "ko", tr: "tr", de: "de", es: "es",
  jp: "ja", zhtw: "zh-tw", pt: "pt",
};

export const DEFAULT_LANGUAGE = "zh";
export const LANGUAGE_CACHE_KEY = "zelto-language";
const RESOURCE_NS = "translation";
const CODES = new Set<string>(SUPPORTED_LANGUAGES.map((l) => l.code));

export function resolveLanguage(tag: string | null | undefined): string {
  const t = (tag ?? "").toLowerCase().replace(/_/g, "-");
  if (!t) return DEFAULT_LANGUAGE;
  if (t === "zh-tw") return "zhtw";
  if (t === "zh-cn") return "zh";
  if (CODES.has(t)) return t;
  const head = t.split("-")[0];
  if (CODES.has(head)) return head;
  return DEFAULT_LANGUAGE;
}

/** The locales for `Intl` date formats in `language`, by default the interface's. */
export function dateLocales(language: string = i18next.language): string[] {
  return DATE_TAGS[resolveLanguage(language)];
}

/** Relative times and dates of the date library in `language`. */
export function applyDateLocale(language: string | undefined): void {
  dayjs.locale(DAYJS_LOCALES[resolveLanguage(language)]);
}

type Loader = () => Promise<unknown>;
const CATALOG_PATH = /[/\\]locales[/\\]([^/\\]+)[/\\]([^/\\]+)\.json$/;

function buildLoaderTable(modules: Record<string, Loader>): Map<string, Map<string, Loader>> {
  const table = new Map<string, Map<string, Loader>>();
  for (const [path, loader] of Object.entries(modules)) {
    const m = CATALOG_PATH.exec(path);
    if (!m) continue;
    if (!table.has(m[1])) table.set(m[1], new Map());
    table.get(m[1])!.set(m[2], loader);
  }
  return table;
}

let loaders = buildLoaderTable(import.meta.glob("../../locales/*/*.json") as Record<string, Loader>);

/** Replaces the catalog loaders (tests give failing or small catalogs). */
export function setCatalogLoaders(modules: Record<string, Loader>): void {
  loaders = buildLoaderTable(modules);
  loaded.clear();
}

const loaded = new Map<string, Set<string>>();

async function loadRaw(language: string, namespaces: readonly string[]): Promise<Record<string, unknown>> {
  const entries = await Promise.all(
    namespaces.map(async (ns) => {
      const loader = loaders.get(language)?.get(ns);
      if (!loader) throw new Error(`Locale loader not found for language "${language}" section "${ns}"`);
      const mod = (await loader()) as { default?: unknown };
      return [ns, mod && typeof mod === "object" && "default" in mod ? mod.default : mod] as const;
    }),
  );
  return Object.fromEntries(entries);
}

export async function loadNamespaces(
  namespaces: readonly string[],
  language: string = i18next.language || DEFAULT_LANGUAGE,
): Promise<void> {
  const lang = resolveLanguage(language);
  const have = loaded.get(lang) ?? new Set<string>();
  const missing = namespaces.filter((ns) => !have.has(ns));
  if (missing.length === 0) return;
  let texts: Record<string, unknown>;
  try {
    texts = await loadRaw(lang, missing);
  } catch (error) {
    if (lang === DEFAULT_LANGUAGE) throw error;
    console.warn(`Failed to load language ${lang}, fallback to zh, ${error}`);
    texts = await loadRaw(DEFAULT_LANGUAGE, missing);
  }
  i18next.addResourceBundle(lang, RESOURCE_NS, texts, true, true);
  missing.forEach((ns) => have.add(ns));
  loaded.set(lang, have);
}

function cacheLanguage(code: string) {
  try {
    localStorage.setItem(LANGUAGE_CACHE_KEY, code);
  } catch (error) {
    console.warn("[i18n] Failed to cache language:", error);
  }
}

export function readCachedLanguage(): string | null {
  try {
    return localStorage.getItem(LANGUAGE_CACHE_KEY);
  } catch (error) {
    console.warn("[i18n] Failed to read cached language:", error);
    return null;
  }
}

export async function changeLanguage(language: string): Promise<void> {
  const lang = resolveLanguage(language);
  const current = resolveLanguage(i18next.language);
  const carried = [...(loaded.get(current) ?? [])];
  await loadNamespaces([...new Set([...carried, ...NAMESPACES])], lang);
  await i18next.changeLanguage(lang);
  applyDateLocale(lang);
  cacheLanguage(lang);
}

export function initLanguage(language: string = DEFAULT_LANGUAGE): Promise<void> {
  return changeLanguage(language);
}

void i18next.use(initReactI18next).init({
  resources: {},
  lng: DEFAULT_LANGUAGE,
  fallbackLng: DEFAULT_LANGUAGE,
  defaultNS: RESOURCE_NS,
  ns: [RESOURCE_NS],
  interpolation: { escapeValue: false },
  returnNull: false,
  react: { useSuspense: false },
  initAsync: false,
} as any);

// A text that counts (an "_one", "_other"… key, Intl's plural categories) takes its form by the rules of
// its language's tag, not of the code: Intl answers a code that is no tag ("jp") with the browser's own
// language, and "zhtw" not at all. A null tag has one form for any number (Tatar, which the browser lacks).
const ONE_FORM = { select: () => "other", resolvedOptions: () => ({ pluralCategories: ["other"] }) };
const pluralResolver = i18next.services.pluralResolver as { getRule: (code: string, options?: object) => unknown };
const ruleOfTag = pluralResolver.getRule.bind(pluralResolver);
const tags = pluralRules as Record<string, string | null>;
pluralResolver.getRule = (code, options) => {
  if (!(code in tags)) return ruleOfTag(code, options);
  const tag = tags[code];
  return tag === null ? ONE_FORM : ruleOfTag(tag, options);
};

export default i18next;

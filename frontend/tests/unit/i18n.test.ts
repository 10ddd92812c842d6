import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import i18n, {
  changeLanguage, loadNamespaces, NAMESPACES, resolveLanguage, setCatalogLoaders, SUPPORTED_LANGUAGES,
} from "@/services/i18n";

const realCatalogs = import.meta.glob("../../locales/*/*.json");

describe("resolveLanguage", () => {
  it.each([
    ["pt-BR", "pt"], ["zh_TW", "zhtw"], ["zh-TW", "zhtw"], ["zh-tw", "zhtw"], ["zh-CN", "zh"], ["zh-HK", "zh"],
    ["en-US", "en"], ["ja-JP", "zh"], ["jp", "jp"], ["de", "de"], ["DE_at", "de"], ["", "zh"], [undefined, "zh"],
    [null, "zh"], ["xx", "zh"], ["zhtw", "zhtw"], ["tt-RU", "tt"],
  ])("%s gives %s", (tag, code) => expect(resolveLanguage(tag as string)).toBe(code));
});

describe("catalogs", () => {
  beforeEach(() => setCatalogLoaders(realCatalogs as any));

  it("every language has every namespace with the same keys", { timeout: 120000 }, async () => {
    const flat = (o: any, p = ""): string[] =>
      Object.entries(o).flatMap(([k, v]) => (v && typeof v === "object" ? flat(v, `${p}${k}.`) : [`${p}${k}`]));
    // A text that counts is one key whatever number of plural forms its language has.
    const keysOf = async (lang: string) => {
      const all = new Set<string>();
      for (const ns of NAMESPACES) {
        const mod: any = await (realCatalogs[`../../locales/${lang}/${ns}.json`] as any)();
        for (const k of flat(mod.default)) all.add(`${ns}.${k.replace(/_(zero|one|two|few|many|other)$/, "")}`);
      }
      return [...all].sort();
    };
    const english = await keysOf("en");
    expect(english).toHaveLength(1210);
    for (const { code } of SUPPORTED_LANGUAGES) expect(await keysOf(code)).toEqual(english);
  });

  it("a missing catalog makes the whole load Chinese while the code stays", async () => {
    const broken: Record<string, () => Promise<unknown>> = { ...(realCatalogs as any) };
    broken["../../locales/es/home.json"] = () => Promise.reject(new Error("gone"));
    setCatalogLoaders(broken);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await changeLanguage("es");
    expect(i18n.language).toBe("es");
    expect(i18n.t("layout.components.navigation.tabs.home")).toBe(
      (await (realCatalogs["../../locales/zh/layout.json"] as any)()).default.components.navigation.tabs.home,
    );
    expect(warn.mock.calls[0][0]).toMatch(/^Failed to load language es, fallback to zh, /);
    expect(localStorage.getItem("zelto-language")).toBe("es");
  });

  it("a missing loader is named, and Chinese failures reach the caller", async () => {
    setCatalogLoaders({});
    await expect(loadNamespaces(["home"], "zh")).rejects.toThrow('Locale loader not found for language "zh" section "home"');
  });

  it("placeholders are filled unescaped and missing keys show themselves", async () => {
    await changeLanguage("en");
    expect(i18n.t("shared.feedback.notices.prefixedRaw", { prefix: "<b>", message: "a & b" })).toBe("<b> a & b");
    expect(i18n.t("no.such.key")).toBe("no.such.key");
    expect(i18n.t("layout.components.navigation.tabs.unlock")).toBe("Test");
  });
});

describe("KeptPluralForms", () => {
  beforeEach(() => setCatalogLoaders(realCatalogs as any));
  afterEach(() => changeLanguage("en"));

  const COUNTING = [
    ["settings.modals.backup.history.summary", { recent: "R" }],
    ["settings.modals.liteMode.messages.autoEnterHint", {}],
    ["profiles.page.feedback.notifications.batchDeleted", {}],
    ["profiles.page.batch.summary.items", { total: 7 }],
  ] as const;
  const NUMBERS = [0, 1, 2, 3, 5, 11, 21, 22, 25, 100, 101, 1.5, 1000000];

  it("English counts one and many", async () => {
    await changeLanguage("en");
    expect(i18n.t(COUNTING[0][0], { count: 1, recent: "a few seconds ago" })).toBe("1 backup · latest: a few seconds ago");
    expect(i18n.t(COUNTING[0][0], { count: 3, recent: "2026-12-27 17:30" })).toBe("3 backups · latest: 2026-12-27 17:30");
    expect(i18n.t(COUNTING[1][0], { count: 1 })).toBe("Lightweight mode starts 1 minute after the window is closed");
    expect(i18n.t(COUNTING[1][0], { count: 10 })).toBe("Lightweight mode starts 10 minutes after the window is closed");
    expect(i18n.t(COUNTING[2][0], { count: 1 })).toBe("1 profile deleted");
    expect(i18n.t(COUNTING[3][0], { count: 1, total: 1 })).toBe("out of 1 profile");
  });

  // Every number finds a form of the language's own (never the Chinese fallback), by the rules of
  // the language's tag: "jp" is no tag, and Intl alone would answer it with English rules here.
  it.each(SUPPORTED_LANGUAGES.map((l) => l.code))("%s has a form for every number", async (code) => {
    await changeLanguage(code);
    const own = async (key: string) => {
      const [ns, ...path] = key.split(".");
      let group: any = ((await (realCatalogs[`../../locales/${code}/${ns}.json`] as any)()) as any).default;
      for (const p of path.slice(0, -1)) group = group[p];
      const name = path[path.length - 1];
      return Object.entries(group).filter(([k]) => k.startsWith(`${name}_`)).map(([, v]) => v as string);
    };
    for (const [key, values] of COUNTING) {
      const forms = await own(key);
      expect(forms.length, key).toBeGreaterThan(0);
      for (const count of NUMBERS) {
        const shown = i18n.t(key, { ...values, count });
        const fill = (text: string) => text.replace(/\{\{(\w+)\}\}/g, (_m, name) => String({ ...values, count }[name as "count"]));
        expect(forms.map(fill), `${key} with ${count}`).toContain(shown);
      }
    }
  });

  it("Japanese takes Japanese rules: one form for one and for many", async () => {
    await changeLanguage("jp");
    expect(i18n.t(COUNTING[2][0], { count: 1 })).toBe("1 件のプロファイルを削除しました");
    expect(i18n.t(COUNTING[2][0], { count: 2 })).toBe("2 件のプロファイルを削除しました");
  });
});

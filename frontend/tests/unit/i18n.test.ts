import { beforeEach, describe, expect, it, vi } from "vitest";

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
    const keysOf = async (lang: string) => {
      const all: string[] = [];
      for (const ns of NAMESPACES) {
        const mod: any = await (realCatalogs[`../../locales/${lang}/${ns}.json`] as any)();
        all.push(...flat(mod.default).map((k) => `${ns}.${k}`));
      }
      return all.sort();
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

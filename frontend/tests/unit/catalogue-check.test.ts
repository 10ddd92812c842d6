/// <reference types="node" />
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterEach, describe, expect, it } from "vitest";

import { checkCatalogues } from "../../scripts/check-catalogues.mjs";
import { SUPPORTED_LANGUAGES } from "@/services/i18n";

const FRONTEND = resolve(__dirname, "../..");
const LOCALES = join(FRONTEND, "locales");
const SCRIPT = join(FRONTEND, "scripts", "check-catalogues.mjs");

const english = {
  page: { title: "Home", greeting: "Hello {{name}}", summary: "<b>{{count}}</b> of {{total}}" },
  feedback: { saved: "Saved" },
};

let folders: string[] = [];
afterEach(() => {
  for (const f of folders) rmSync(f, { recursive: true, force: true });
  folders = [];
});

/** A catalogue folder with English and one German namespace, German edited by `edit`. */
function fixture(edit: (de: any) => unknown): string {
  const dir = mkdtempSync(join(tmpdir(), "catalogues-"));
  folders.push(dir);
  for (const lang of ["en", "de"]) mkdirSync(join(dir, lang));
  writeFileSync(join(dir, "en", "home.json"), JSON.stringify(english));
  const de = structuredClone(english) as any;
  de.page.greeting = "Hallo {{name}}";
  const edited = edit(de);
  if (edited !== undefined) writeFileSync(join(dir, "de", "home.json"), JSON.stringify(edited));
  return dir;
}

describe("ReviewCatalogue", () => {
  it("the shipped catalogues pass", () => {
    expect(checkCatalogues(LOCALES)).toEqual([]);
  });

  it("a faithful translation passes", () => {
    expect(checkCatalogues(fixture((de) => de))).toEqual([]);
  });

  it.each<[string, (de: any) => unknown, string]>([
    ["a missing key", (de) => (delete de.feedback.saved, de), "de: missing home.feedback.saved"],
    ["a missing placeholder", (de) => ((de.page.greeting = "Hallo"), de),
      "de: home.page.greeting has no placeholders where English has {{name}}"],
    ["a renamed placeholder", (de) => ((de.page.greeting = "Hallo {{user}}"), de),
      "de: home.page.greeting has {{user}} where English has {{name}}"],
    ["a lost tag", (de) => ((de.page.summary = "{{count}} von {{total}}"), de),
      "de: home.page.summary has {{count}} {{total}} where English has </b> <b> {{count}} {{total}}"],
    ["a key English lacks", (de) => ((de.page.extra = "Mehr"), de), "de: unknown key home.page.extra"],
    ["a group where English has a text", (de) => ((de.feedback.saved = { ok: "Gespeichert" }), de),
      "de: missing home.feedback.saved"],
    ["a value that is no text", (de) => ((de.page.title = 3), de), "de/home: home.page.title is neither a text nor a group"],
    ["a missing namespace", () => undefined, "de: missing namespace home"],
  ])("%s is reported", (_name, edit, problem) => {
    expect(checkCatalogues(fixture(edit))).toContain(problem);
  });

  it("spaces inside a placeholder do not count", () => {
    expect(checkCatalogues(fixture((de) => ((de.page.greeting = "Hallo {{ name }}"), de)))).toEqual([]);
  });

  it("the build step fails on a broken catalogue and names the fault", () => {
    const dir = fixture((de) => ((de.page.greeting = "Hallo"), de));
    const run = spawnSync(process.execPath, [SCRIPT, dir], { encoding: "utf8" });
    expect(run.status).toBe(1);
    expect(run.stderr).toContain("check-catalogues: de: home.page.greeting has no placeholders");
    const sound = spawnSync(process.execPath, [SCRIPT, fixture((de) => de)], { encoding: "utf8" });
    expect([sound.status, sound.stderr]).toEqual([0, ""]);
  });

  it("Chinese characters outside the Chinese and Japanese catalogues are reported", () => {
    const dir = fixture((de) => ((de.feedback.saved = "Gespeichert (已保存)"), de));
    mkdirSync(join(dir, "zh"));
    writeFileSync(join(dir, "zh", "home.json"), JSON.stringify({ ...english, feedback: { saved: "已保存" } }));
    writeFileSync(join(dir, "en", "home.json"), JSON.stringify({ ...english, page: { ...english.page, title: "首页 Home" } }));
    expect(checkCatalogues(dir).filter((p) => p.includes("Chinese"))).toEqual([
      "en: home.page.title holds Chinese text", "de: home.feedback.saved holds Chinese text"]);
  });

  it("an order's state reads the same in the order list and the order detail, in every language", () => {
    const read = (lang: string, ns: string) => JSON.parse(readFileSync(join(LOCALES, lang, `${ns}.json`), "utf8"));
    const en = read("en", "orderDetail").page;
    expect([1, 2, 3, 4].map((n) => en[`status${n}Name`])).toEqual(["Activating", "Cancelled", "Completed", "Offset"]);
    expect(Object.values(read("en", "orderIndex").orderStatus)).toEqual(
      ["Pending", "Activating", "Cancelled", "Completed", "Offset"]);
    for (const { code } of SUPPORTED_LANGUAGES) {
      const list = read(code, "orderIndex").orderStatus;
      const detail = read(code, "orderDetail").page;
      expect([1, 2, 3, 4].map((n) => detail[`status${n}Name`]), code).toEqual([1, 2, 3, 4].map((n) => list[n]));
    }
  });
});

describe("KeptPluralCatalogues", () => {
  const counted = { page: { deleted_one: "{{count}} profile deleted", deleted_other: "{{count}} profiles deleted" } };
  const sound: Record<string, Record<string, string>> = {
    ru: { deleted_one: "Удалён {{count}} профиль", deleted_few: "Удалено {{count}} профиля",
      deleted_many: "Удалено {{count}} профилей", deleted_other: "Удалено {{count}} профиля" },
    jp: { deleted_other: "{{count}} 件を削除しました" },
    tt: { deleted_other: "{{count}} профиль бетерелде" },
    ar: { deleted_zero: "تم حذف {{count}}", deleted_one: "تم حذف ملف واحد", deleted_two: "تم حذف ملفين",
      deleted_few: "تم حذف {{count}} ملفات", deleted_many: "تم حذف {{count}} ملفًا", deleted_other: "تم حذف {{count}} ملف" },
  };
  /** English, and each language of `texts` with those forms of the counting text. */
  function counting(texts: Record<string, Record<string, string>>): string {
    const dir = mkdtempSync(join(tmpdir(), "catalogues-"));
    folders.push(dir);
    for (const [lang, page] of [["en", counted.page], ...Object.entries(texts)] as const) {
      mkdirSync(join(dir, lang));
      writeFileSync(join(dir, lang, "profiles.json"), JSON.stringify({ page }));
    }
    return dir;
  }

  it("each language has exactly its own plural forms", () => {
    expect(checkCatalogues(counting(sound))).toEqual([]);
  });

  it.each<[string, Record<string, Record<string, string>>, string[]]>([
    ["a form the language has is missing", { ru: { ...sound.ru, deleted_few: undefined as never } },
      ["ru: missing profiles.page.deleted_few"]],
    // Japanese has one form; an English "one" there is never looked up.
    ["a form the language lacks", { jp: { ...sound.jp, deleted_one: "1 件を削除しました" } },
      ["jp: unknown key profiles.page.deleted_one"]],
    ["the text without its forms", { jp: { deleted: "{{count}} 件を削除しました" } },
      ["jp: missing profiles.page.deleted_other", "jp: unknown key profiles.page.deleted"]],
    ["the count lost from the form for other numbers", { ru: { ...sound.ru, deleted_other: "Удалено профиля" } },
      ["ru: profiles.page.deleted_other has no placeholders where English has {{count}}"]],
    ["another placeholder in a form", { ar: { ...sound.ar, deleted_two: "تم حذف {{name}}" } },
      ["ar: profiles.page.deleted_two has {{name}} where English has none"]],
  ])("%s is reported", (_name, texts, problems) => {
    expect(checkCatalogues(counting(JSON.parse(JSON.stringify(texts))))).toEqual(problems);
  });
});

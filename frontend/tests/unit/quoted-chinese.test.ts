/// <reference types="node" />
// The only Chinese texts of the front end's sources are the fixed ones the account section, the fault
// repair, the language names and the yuan sign are built with (quoted-chinese-texts.json): every other
// text an English page shows comes from the catalogues, which hold no Chinese outside the Chinese and
// Japanese ones (the catalogue check). Console lines are not the page's texts and are not counted.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative, resolve } from "node:path";
import ts from "typescript";
import { describe, expect, it } from "vitest";

import quoted from "./quoted-chinese-texts.json";

const SRC = resolve(__dirname, "../../src");
// Chinese characters and the CJK and full-width punctuation that goes with them.
const CHINESE = /[\p{Script=Han}\u3000-\u303f\uff00-\uffef]/u;

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.tsx?$/.test(name) ? [path] : [];
  });
}

/** The texts of a source that hold Chinese: literals, templates (each substitution as "{}") and JSX text. */
function chineseTexts(file: string, code: string): string[] {
  const source = ts.createSourceFile(file, code, ts.ScriptTarget.Latest, true, file.endsWith(".tsx") ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
  const found: string[] = [];
  const inConsole = (node: ts.Node) => {
    for (let p = node.parent; p; p = p.parent)
      if (ts.isCallExpression(p) && /^console\.\w+$/.test(p.expression.getText(source))) return true;
    return false;
  };
  const visit = (node: ts.Node): void => {
    let text: string | null = null;
    if (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node)) text = node.text;
    else if (ts.isTemplateExpression(node)) text = node.head.text + node.templateSpans.map((s) => `{}${s.literal.text}`).join("");
    else if (ts.isJsxText(node)) text = node.text.trim();
    if (text !== null && CHINESE.test(text) && !inConsole(node)) found.push(text);
    if (ts.isTemplateExpression(node)) node.templateSpans.forEach((s) => visit(s.expression));
    else ts.forEachChild(node, visit);
  };
  visit(source);
  return found;
}

describe("KeptChineseTexts", () => {
  it("the sources hold no Chinese text but the fixed ones", { timeout: 60000 }, () => {
    const found: Record<string, string[]> = {};
    for (const file of sources(SRC).sort()) {
      const texts = chineseTexts(file, readFileSync(file, "utf8"));
      if (texts.length) found[relative(SRC, file)] = texts;
    }
    expect(found).toEqual(quoted);
  });

  it.each<[string, string, string[]]>([
    ["a label", `const a = <Button>邀请好友</Button>;`, ["邀请好友"]],
    ["a template's pieces", "const a = `第 ${n} 页`;", ["第 {} 页"]],
    ["a full-width colon beside a translated text", `const a = <b>{t("x")}：{n}</b>;`, ["："]],
    ["a text passed on to be shown", `say({ text: "初始化成功。" });`, ["初始化成功。"]],
    ["a console line", `console.error("失败:", e);`, []],
    ["a comment", `// 注释\nconst a = "plain";`, []],
  ])("%s", (_name, code, want) => {
    expect(chineseTexts("probe.tsx", code)).toEqual(want);
  });
});

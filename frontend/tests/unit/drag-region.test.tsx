// The window's drag areas carry this program's own attribute, which the desktop shell's bridge
// looks for on a press; a page header rendered for real shows it, and no source names another.
import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { BasePage } from "@/components/base";

// Every source file's text, by its path below src/.
const sources = Object.fromEntries(
  Object.entries(import.meta.glob("../../src/**/*.{ts,tsx}", { query: "?raw", import: "default", eager: true }))
    .map(([path, text]) => [path.replace("../../src/", ""), text as string]),
);

describe("ReviewDragRegion", () => {
  it("a page header is a drag area marked data-drag-region", () => {
    const { container } = render(<BasePage title="Profiles">body</BasePage>);
    const marked = [...container.querySelectorAll("*")].filter((el) =>
      [...el.attributes].some((a) => a.name.includes("drag-region")));
    expect(marked.map((el) => el.tagName.toLowerCase())).toEqual(["header", "h2"]);
    for (const el of marked)
      expect([...el.attributes].filter((a) => a.name.includes("drag-region")).map((a) => a.name)).toEqual(["data-drag-region"]);
  });

  it("every drag-region attribute in the sources reads data-drag-region", () => {
    const found = new Map<string, string[]>();
    for (const [file, text] of Object.entries(sources)) {
      const names = text.match(/data-[\w-]*drag-region/g) ?? [];
      if (names.length) found.set(file, [...new Set(names)]);
    }
    expect(Object.fromEntries(found)).toEqual({
      "components/base/index.tsx": ["data-drag-region"],
      "layout/Layout.tsx": ["data-drag-region"],
      "layout/NavigationMenu.tsx": ["data-drag-region"],
    });
  });

  it("the bridge's documentation names the program's own window events", () => {
    const events = sources["services/ipc.ts"].match(/"[a-z-]+:\/\/[\w-]+"/g) ?? [];
    expect(events).toEqual(['"window://resize"']);
  });
});

import { fireEvent, render, screen } from "@testing-library/react";
import { beforeAll, describe, expect, it, vi } from "vitest";

import { EMPTY_SEARCH, SearchBox, VirtualList, highlightPattern, matcherOf, type SearchState } from "@/components/base";
import { changeLanguage, setCatalogLoaders } from "@/services/i18n";

beforeAll(async () => {
  setCatalogLoaders(import.meta.glob("../../../locales/*/*.json") as never);
  await changeLanguage("en");
});

const state = (text: string, o: Partial<SearchState> = {}): SearchState => ({ ...EMPTY_SEARCH, text, ...o });

describe("search matcher", () => {
  it.each([
    ["", {}, "anything", true],
    ["err", {}, "An ERROR here", true],
    ["ERROR", { matchCase: true }, "an error", false],
    ["ERROR", { matchCase: true }, "an ERROR", true],
    ["err", { matchWholeWord: true }, "error", false],
    ["err", { matchWholeWord: true }, "an err.", true],
    ["a.b", { matchWholeWord: true }, "axb", false],
    ["^HK", { useRegularExpression: true }, "hk 01", true],
    ["^HK", { useRegularExpression: true, matchCase: true }, "hk 01", false],
    ["(", { useRegularExpression: true }, "(", false],
    // Whole word is ignored in regular-expression mode.
    ["er", { useRegularExpression: true, matchWholeWord: true }, "error", true],
  ])("%j with %j on %j is %s", (text, o, content, expected) => {
    expect(matcherOf(state(text, o))(content)).toBe(expected);
  });

  it("highlight patterns: none for blank text, the escaped text for a broken expression", () => {
    expect(highlightPattern(state("  "))).toBeNull();
    expect("a(b(".replace(highlightPattern(state("(", { useRegularExpression: true }))!, "_")).toBe("a_b_");
    expect("Err err".match(highlightPattern(state("err", { matchCase: true }))!)).toEqual(["err"]);
  });
});

describe("SearchBox", () => {
  it("reports each new state once, nothing on showing, and marks an invalid expression", () => {
    const onSearch = vi.fn();
    render(<SearchBox onSearch={onSearch} />);
    expect(onSearch).not.toHaveBeenCalled();
    expect(screen.getByPlaceholderText("Filter conditions")).toBeTruthy();
    const input = screen.getByTestId("search-box-input");
    fireEvent.change(input, { target: { value: "(" } });
    expect(onSearch).toHaveBeenCalledTimes(1);
    expect(onSearch.mock.calls[0][0]("(")).toBe(true);
    fireEvent.click(screen.getByLabelText("Use regular expression"));
    expect(onSearch).toHaveBeenCalledTimes(2);
    const [match, reported] = onSearch.mock.calls[1];
    expect(reported).toEqual(state("(", { useRegularExpression: true }));
    expect(match("(")).toBe(false);
    expect(input.getAttribute("aria-invalid")).toBe("true");
    fireEvent.click(screen.getByLabelText("Clear input"));
    expect(onSearch.mock.calls[2][1].text).toBe("");
    expect(screen.queryByLabelText("Clear input")).toBeNull();
  });
});

describe("VirtualList", () => {
  it("draws only a window of a long list", () => {
    render(<VirtualList count={5000} estimateSize={40} renderItem={(i) => <div style={{ height: 40 }}>row {i}</div>} />);
    expect(screen.getByText("row 0")).toBeTruthy();
    const drawn = screen.getAllByText(/^row \d+$/).length;
    expect(drawn).toBeGreaterThan(5);
    expect(drawn).toBeLessThan(60);
    expect(screen.queryByText("row 4999")).toBeNull();
  });
});

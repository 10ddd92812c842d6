import { describe, expect, it } from "vitest";

import { EMPTY_SEARCH, highlightPattern, matcherOf } from "@/components/base";
import { highlightPieces, shownLogs } from "@/features/logs/api/log-lines";

const entries = [
  { time: "10:00:01", type: "warning", payload: "slow dial" },
  { time: "10:00:02", type: "error", payload: "ERROR dial failed" },
  { time: "10:00:03", type: "info", payload: "ok" },
];
const all = matcherOf(EMPTY_SEARCH);
const payloads = (list: typeof entries) => list.map((e) => e.payload);

describe("log lines", () => {
  it.each([
    ["warn", ["slow dial"]],
    ["err", ["ERROR dial failed"]],
    ["all", ["slow dial", "ERROR dial failed", "ok"]],
  ])("filter %j keeps %j", (filter, expected) => {
    expect(payloads(shownLogs(entries, filter, all, "asc"))).toEqual(expected);
  });

  it("search over time, type and payload; match case; newest first", () => {
    expect(payloads(shownLogs(entries, "all", matcherOf({ ...EMPTY_SEARCH, text: "ERROR", matchCase: true }), "asc"))).toEqual(["ERROR dial failed"]);
    expect(shownLogs(entries, "all", matcherOf({ ...EMPTY_SEARCH, text: "ERROR" }), "asc")).toHaveLength(1);
    expect(shownLogs(entries, "all", matcherOf({ ...EMPTY_SEARCH, text: "10:00:0" }), "desc").map((e) => e.time)).toEqual(["10:00:03", "10:00:02", "10:00:01"]);
    expect(shownLogs(entries, "all", matcherOf({ ...EMPTY_SEARCH, text: "(", useRegularExpression: true }), "asc")).toEqual([]);
  });

  it("highlights every match, skips empty ones, and leaves text plain without a search", () => {
    expect(highlightPieces("dial a dial", highlightPattern({ ...EMPTY_SEARCH, text: "dial" }))).toEqual([
      { text: "dial", hit: true }, { text: " a ", hit: false }, { text: "dial", hit: true },
    ]);
    expect(highlightPieces("abc", highlightPattern({ ...EMPTY_SEARCH, text: "x*", useRegularExpression: true }))).toEqual([{ text: "abc", hit: false }]);
    expect(highlightPieces("abc", highlightPattern(EMPTY_SEARCH))).toEqual([{ text: "abc", hit: false }]);
  });
});

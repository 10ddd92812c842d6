// The group index's buttons show each group's first character as a reader sees it.
import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { GroupNavigator } from "@/features/proxies/components/GroupNavigator";
import { firstGrapheme } from "@/utils/text";

describe("the group index", () => {
  it.each([
    ["🇯🇵 Japan", "🇯🇵"],
    ["👨‍👩‍👧 Family", "👨‍👩‍👧"],
    ["👍🏽 ok", "👍🏽"],
    ["e\u0301cole", "e\u0301"],
    ["香港 01", "香"],
    ["Auto", "A"],
    ["", ""],
  ])("cuts %j to %j", (name, first) => expect(firstGrapheme(name)).toBe(first));

  it("never shows half a flag", () => {
    const { getAllByRole } = render(<GroupNavigator names={["🇯🇵 Japan", "🇺🇸 US", "Proxy"]} onJump={() => {}} hoverJump={false} hoverDelay={0} />);
    expect(getAllByRole("button").map((b) => b.textContent)).toEqual(["🇯🇵", "🇺🇸", "P"]);
  });
});

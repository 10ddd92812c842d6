// The setup file's clean-up between tests: a read made in one test is not answered to the next one
// from what the cache remembers (its data, or its record of a recent read that dedupes a new one).
import { describe, expect, it } from "vitest";
import { render, screen } from "@testing-library/react";

import { useCachedQuery } from "@/services/cache";

function Reader({ answer }: { answer: string }) {
  const { data } = useCachedQuery({ queryKey: ["isolation_probe"], queryFn: async () => answer });
  return <span>{data ?? "loading"}</span>;
}

describe("test isolation", () => {
  // These run in order: the second starts well within the first read's deduping interval.
  it("a first test reads the key", async () => {
    render(<Reader answer="first" />);
    expect(await screen.findByText("first")).toBeTruthy();
  });

  it("the next test reads it afresh", async () => {
    render(<Reader answer="second" />);
    expect(await screen.findByText("second")).toBeTruthy();
  });
});

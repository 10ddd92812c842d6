import { describe, expect, it } from "vitest";

import { EDGE, freeOffset, type Span } from "@/layout/notice-placement";

describe("Kept: where the notice column stands along its side", () => {
  // The column's length, the controls' spans from the corner's edge, the window's length, the offset.
  const table: [string, number, Span[], number, number][] = [
    ["nothing in the way: in its corner", 50, [], 700, EDGE],
    ["the window's buttons at the corner: just past them", 50, [{ from: 0, to: 36 }], 700, 44],
    ["a header's button right after them: past both", 50, [{ from: 48, to: 92 }, { from: 0, to: 36 }], 700, 100],
    ["a gap too short for the column is passed over", 50, [{ from: 0, to: 36 }, { from: 80, to: 120 }], 700, 128],
    ["a gap just long enough is taken", 50, [{ from: 0, to: 36 }, { from: 102, to: 120 }], 700, 44],
    ["a control inside a longer one changes nothing more", 50, [{ from: 10, to: 200 }, { from: 30, to: 40 }], 700, 208],
    ["controls further along do not move it", 50, [{ from: 300, to: 340 }], 700, EDGE],
    ["no free place before the window's end: in its corner", 50, [{ from: 0, to: 640 }], 700, EDGE],
  ];
  it.each(table)("%s", (_, length, taken, room, offset) => {
    expect(freeOffset(length, taken, room)).toBe(offset);
  });
});

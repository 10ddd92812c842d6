import { fireEvent, render } from "@testing-library/react";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";

import { COLUMNS, type ColumnField } from "@/features/connections/api/columns";
import { ConnectionTextCache } from "@/features/connections/api/connection-texts";
import { ConnectionTable } from "@/features/connections/components/ConnectionTable";
import type { ConnectionRow } from "@/services/connections-store";

const META = { network: "tcp", type: "HTTP", host: "", sourceIP: "10.0.0.2", sourcePort: "50000", destinationPort: "443", destinationIP: "", remoteDestination: "", process: "", processPath: "" };
const conn = (id: string, upload = 0): ConnectionRow => ({
  id, metadata: { ...META, host: `${id}.test` }, upload, download: 0, start: "2026-12-16T10:00:00Z", chains: [], rule: "Match", rulePayload: "", curUpload: 0, curDownload: 0,
});
const columns: ColumnField[] = ["host", "upload"];
const widths = Object.fromEntries(COLUMNS.map((c) => [c.field, c.width])) as Record<ColumnField, number>;

describe("connections table", () => {
  beforeAll(() => {
    vi.stubGlobal("ResizeObserver", class { observe() {} disconnect() {} });
  });
  afterAll(() => vi.unstubAllGlobals());

  it("a snapshot that replaces the shown connections keeps the row elements and changes their texts", () => {
    const texts = new ConnectionTextCache();
    const props = { texts, columns, widths, sort: null, onSort: () => {}, onResize: () => {}, onOpen: vi.fn() };
    const view = render(<ConnectionTable rows={["a", "b", "c"].map((id) => conn(id))} {...props} />);
    const rowsOf = () => [...view.container.querySelectorAll<HTMLElement>("[data-testid=connection-row]")];
    const before = rowsOf();
    view.rerender(<ConnectionTable rows={[conn("c", 2048), conn("d"), conn("e")]} {...props} />);
    const after = rowsOf();
    expect(after).toHaveLength(3);
    after.forEach((row, i) => expect(row).toBe(before[i]));
    expect(after.map((r) => [r.dataset.id, r.style.top, r.firstElementChild!.textContent])).toEqual([
      ["c", "0px", "c.test:443"], ["d", "40px", "d.test:443"], ["e", "80px", "e.test:443"],
    ]);
    expect(after[0].children[1].textContent).toBe("2.00 KB");
    // a click opens the connection the row shows now
    after[1].click();
    expect(props.onOpen).toHaveBeenCalledWith(expect.objectContaining({ id: "d" }));
  });

  it("a scroll keeps the drawn row elements and moves them to the rows now in view", () => {
    const rows = Array.from({ length: 200 }, (_, i) => conn(`c${i}`));
    const view = render(<ConnectionTable rows={rows} texts={new ConnectionTextCache()} columns={columns} widths={widths} sort={null}
      onSort={() => {}} onResize={() => {}} onOpen={() => {}} />);
    const scroller = view.getByTestId("connection-table");
    const rowsOf = () => [...view.container.querySelectorAll<HTMLElement>("[data-testid=connection-row]")];
    const scrollTo = (top: number) => {
      scroller.scrollTop = top;
      fireEvent.scroll(scroller);
    };
    scrollTo(2000);
    const before = rowsOf();
    expect(before[0].dataset.id).toBe("c43");
    // a jump of 25 rows, as a drag of the scroll bar or a fast wheel gives
    scrollTo(3000);
    const after = rowsOf();
    expect(after).toHaveLength(before.length);
    after.forEach((row, i) => expect(row).toBe(before[i]));
    expect(after.map((r) => [r.dataset.id, r.style.top, r.firstElementChild!.textContent])).toEqual(
      after.map((_, i) => [`c${68 + i}`, `${(68 + i) * 40}px`, `c${68 + i}.test:443`]));
  });
});

import { describe, expect, it, vi } from "vitest";

import { buildMatcher, EMPTY_SEARCH } from "@/components/base";
import { columnWidth, nextSort, normaliseOrder, readOrder, readVisibility, sortByColumn, type ColumnSort } from "@/features/connections/api/columns";
import { ConnectionTextCache, connectionAmounts, connectionTexts, TEXT_CACHE_LIMIT } from "@/features/connections/api/connection-texts";
import { shownRows, showsSpeed, tableWindow } from "@/features/connections/api/list-rows";
import type { ConnectionRow } from "@/services/connections-store";

const META = { network: "tcp", type: "HTTP", host: "", sourceIP: "10.0.0.2", sourcePort: "50000", destinationPort: "443", destinationIP: "", remoteDestination: "", process: "", processPath: "" };
function conn(id: string, over: Partial<ConnectionRow> = {}, meta: Partial<typeof META> = {}): ConnectionRow {
  return { id, metadata: { ...META, ...meta }, upload: 0, download: 0, start: "2026-12-16T10:00:00Z", chains: [], rule: "Match", rulePayload: "", curUpload: 0, curDownload: 0, ...over };
}

describe("connection texts", () => {
  it.each([
    [{ host: "a.test", destinationIP: "1.2.3.4" }, "a.test:443", "1.2.3.4:443"],
    [{ destinationIP: "1.2.3.4", remoteDestination: "r.test" }, "1.2.3.4:443", "1.2.3.4:443"],
    [{ remoteDestination: "r.test" }, "r.test:443", "r.test:443"],
  ])("host and destination of %j", (meta, host, destination) => {
    const t = connectionTexts(conn("1", {}, meta));
    expect([t.host, t.destination]).toEqual([host, destination]);
  });

  it("chains run outermost first, rule and type carry their details, a bad start is 0", () => {
    const t = connectionTexts(conn("1", { chains: ["A", "B"], rule: "DomainSuffix", rulePayload: "x.test", start: "not a time" }, { network: "udp", processPath: "/usr/bin/curl" }));
    expect(t).toMatchObject({ chains: "B / A", rule: "DomainSuffix(x.test)", type: "HTTP(udp)", process: "/usr/bin/curl", startTime: 0, source: "10.0.0.2:50000" });
    expect(connectionAmounts(conn("1", { download: 1536, curUpload: 100 }))).toMatchObject({ download: "1.50 KB", ulSpeed: "100 B/s" });
  });

  it("the text cache reuses a connection's texts while they are unchanged and holds at most 2000", () => {
    const cache = new ConnectionTextCache();
    const a = conn("a");
    const first = cache.get(a);
    const grown = { ...a, download: 4096 };
    const second = cache.get(grown);
    expect(second.texts).toBe(first.texts);
    expect(second.amounts).not.toBe(first.amounts);
    for (let i = 0; i < TEXT_CACHE_LIMIT + 10; i++) cache.get(conn(`n${i}`));
    expect(cache.size).toBe(TEXT_CACHE_LIMIT);
    cache.prune([grown]);
    expect(cache.size).toBe(0);
  });
});

describe("table columns", () => {
  it("a stored order with an unknown field and without type drops the one and appends the other", () => {
    const order = normaliseOrder(["rule", "bogus", "host", "download", "upload", "dlSpeed", "ulSpeed", "chains", "process", "time", "source", "remoteDestination"]);
    expect(order[0]).toBe("rule");
    expect(order).not.toContain("bogus");
    expect(order[order.length - 1]).toBe("type");
    expect(order).toHaveLength(12);
  });

  it("unreadable stored columns fall back to the defaults with a warning, and the normalised order is written back", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    localStorage.setItem("connection-table-order", "{}");
    localStorage.setItem("connection-table-visibility", "[1]");
    expect(readOrder()[0]).toBe("host");
    expect(readVisibility()).toEqual({});
    expect(warn.mock.calls.map((c) => c[0])).toEqual(["Failed to parse connection-table-order", "Failed to parse connection-table-visibility"]);
    expect(JSON.parse(localStorage.getItem("connection-table-order")!)).toHaveLength(12);
  });

  it.each([[20, 140], [300, 300], [NaN, 180], ["wide", 180]])("a stored host width of %j gives %i", (stored, width) => {
    expect(columnWidth("host", stored)).toBe(width);
  });

  it("download sorts by bytes, not by text; clicking three times leaves the rows unsorted", () => {
    const cache = new ConnectionTextCache();
    const rows = [conn("mb", { download: 1024 * 1024 }), conn("kb", { download: 1024 }), conn("b", { download: 900 })].map((row) => cache.get(row));
    let sort: ColumnSort | null = null;
    const ids = () => sortByColumn(rows, sort).map((r) => r.row.id);
    sort = nextSort(sort, "download");
    expect(ids()).toEqual(["b", "kb", "mb"]);
    sort = nextSort(sort, "download");
    expect(ids()).toEqual(["mb", "kb", "b"]);
    sort = nextSort(sort, "download");
    expect(sort).toBeNull();
    expect(ids()).toEqual(["mb", "kb", "b"]);
    expect(nextSort({ field: "host", desc: true }, "rule")).toEqual({ field: "rule", desc: false });
  });

  it.each([[0, 600, 100, [0, 21]], [4000, 600, 100, [93, 100]], [800, 400, 1000, [13, 35]], [0, 600, 5, [0, 5]]])(
    "scrolled to %i in %i px of %i rows draws %j", (top, height, count, range) => expect(tableWindow(top, height, count)).toEqual(range),
  );
});

describe("rows shown", () => {
  const rows = [
    conn("old", { start: "2026-12-16T09:00:00Z", curUpload: 500 }, { host: "a.test" }),
    conn("new", { start: "2026-12-16T11:00:00Z", curDownload: 700 }, { host: "b.test" }),
    conn("proc", { start: "2026-12-16T10:00:00Z" }, { process: "curl" }),
  ];
  const match = (text: string) => buildMatcher({ ...EMPTY_SEARCH, text })!;
  it("the table keeps the store's order without a filter; a filter sorts newest first", () => {
    expect(shownRows(rows, "", match(""), "default", true).map((c) => c.id)).toEqual(["old", "new", "proc"]);
    expect(shownRows(rows, ".test", match(".test"), "default", true).map((c) => c.id)).toEqual(["new", "old"]);
    expect(shownRows(rows, "", match(""), "uploadSpeed", false).map((c) => c.id)).toEqual(["old", "new", "proc"]);
    expect(shownRows(rows, "", match(""), "downloadSpeed", false)[0].id).toBe("new");
  });
  it("a filter on the process name keeps a connection without a host", () => {
    expect(shownRows(rows, "curl", match("curl"), "default", true).map((c) => c.id)).toEqual(["proc"]);
  });
  it.each([[99, 99, false], [100, 0, true], [0, 100, true]])("speeds %i/%i show the chip: %s", (up, down, shown) => {
    expect(showsSpeed(conn("s", { curUpload: up, curDownload: down }))).toBe(shown);
  });
});

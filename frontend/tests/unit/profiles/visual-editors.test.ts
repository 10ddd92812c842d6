// The visual editors' pure parts: building rules, reading and writing the companion files, moving
// entries, importing share links and the groups editor's name choices.
import { describe, expect, it } from "vitest";

import { RULE_TYPES, appendOnce, buildRule, isCidr, keysOnce, prependOnce, splitRule } from "@/features/profiles/api/rule-builder";
import { deleteNames, parseYamlSafe, seqMapOf, writeSeqMap } from "@/features/profiles/api/seq-map";
import { entryRows, moveWithin } from "@/features/profiles/components/VisualEditorFrame";
import { importLinks } from "@/features/profiles/components/ProxiesEditorViewer";
import { proxyChoices } from "@/features/profiles/components/GroupsEditorViewer";

const type = (name: string) => RULE_TYPES.find((r) => r.name === name)!;

describe("building rules", () => {
  it.each([
    ["MATCH", "", "REJECT", false, { rule: "MATCH,REJECT" }],
    ["GEOIP", "CN", "DIRECT", true, { rule: "GEOIP,CN,DIRECT,no-resolve" }],
    ["DOMAIN", "example.com", "Proxy", true, { rule: "DOMAIN,example.com,Proxy" }], // no-resolve only where the type allows it
    ["DOMAIN", "", "DIRECT", false, { error: "rules.modals.editor.form.validation.conditionRequired" }],
    ["DST-PORT", "0", "DIRECT", false, { error: "rules.modals.editor.form.validation.invalidRule" }],
    ["DST-PORT", "65536", "DIRECT", false, { error: "rules.modals.editor.form.validation.invalidRule" }],
    ["DST-PORT", "080", "DIRECT", false, { error: "rules.modals.editor.form.validation.invalidRule" }],
    ["DST-PORT", "65535", "DIRECT", false, { rule: "DST-PORT,65535,DIRECT" }],
    ["IP-ASN", "0", "DIRECT", false, { error: "rules.modals.editor.form.validation.invalidRule" }],
    ["NETWORK", "UDP", "DIRECT", false, { error: "rules.modals.editor.form.validation.invalidRule" }],
    ["NETWORK", "udp", "DIRECT", false, { rule: "NETWORK,udp,DIRECT" }],
    ["RULE-SET", "ads", "REJECT", true, { rule: "RULE-SET,ads,REJECT,no-resolve" }],
  ])("%s %j with %s (no-resolve %s)", (name, content, policy, noResolve, expected) => {
    expect(buildRule(type(name), content, policy, noResolve)).toEqual(expected);
  });

  it.each([
    ["10.0.0.0/8", true],
    [" 192.168.1.1/32 ", true],
    ["10.0.0.0/33", false],
    ["/8", false],
    ["fd00::/64", true],
    ["fd00::/129", false],
    ["10.0.0.0", false],
    ["300.0.0.0/8", false],
  ])("CIDR %j is %s", (text, ok) => {
    expect(isCidr(text)).toBe(ok);
  });

  it("a rule built twice is prepended or appended once", () => {
    expect(prependOnce(prependOnce(["B"], "A"), "A")).toEqual(["A", "B"]);
    expect(appendOnce(appendOnce(["B"], "A"), "A")).toEqual(["B", "A"]);
  });

  it.each([
    ["DOMAIN-SUFFIX,example.com,Proxy", { type: "DOMAIN-SUFFIX", content: "example.com", policy: "Proxy" }],
    ["GEOIP,CN,DIRECT,no-resolve", { type: "GEOIP", content: "CN", policy: "DIRECT" }],
    ["MATCH,REJECT", { type: "MATCH", content: "-", policy: "REJECT" }],
    ["AND,((DOMAIN,a.com),(NETWORK,UDP)),REJECT", { type: "AND", content: "((DOMAIN,a.com),(NETWORK,UDP))", policy: "REJECT" }],
  ])("a row shows %s", (rule, parts) => {
    expect(splitRule(rule)).toEqual(parts);
  });

  it("rule-provider names come once, in order of first appearance", () => {
    expect(keysOnce({ a: 1, b: 2 }, { b: 3, c: 4 }, undefined, [1])).toEqual(["a", "b", "c"]);
  });
});

describe("companion files", () => {
  it.each([
    ["", "empty"],
    ["# only\n  # comments\n\n", "empty"],
    ["prepend: [a", "invalid"],
    ["prepend: []", "parsed"],
  ])("reading %j is %s", (text, kind) => {
    expect(parseYamlSafe(text).kind).toBe(kind);
  });

  it("an empty file saves the three keys in order with empty lists", () => {
    expect(writeSeqMap(seqMapOf(parseYamlSafe("# nothing yet\n"))!)).toBe("prepend: []\nappend: []\ndelete: []\n");
  });

  it("strings are single-quoted, those with a line break double-quoted; numbers and booleans stay plain", () => {
    const text = writeSeqMap({ prepend: ["MATCH,DIRECT", "no", "a\nb"], append: [{ name: "x", port: 443, udp: true }], delete: ["1.0"] });
    expect(text).toBe("prepend:\n  - 'MATCH,DIRECT'\n  - 'no'\n  - \"a\\nb\"\nappend:\n  - name: 'x'\n    port: 443\n    udp: true\ndelete:\n  - '1.0'\n");
  });

  it("a commented rules file written again loses its comments", () => {
    const map = seqMapOf(parseYamlSafe("# my rules\nprepend:\n  - DOMAIN,a.com,DIRECT # keep?\nappend: []\ndelete: []\n"))!;
    expect(writeSeqMap(map)).toBe("prepend:\n  - 'DOMAIN,a.com,DIRECT'\nappend: []\ndelete: []\n");
  });

  it("group deletions keep names only, each once", () => {
    expect(deleteNames(["A", { name: "B" }, "A", "", { name: "" }, 3, null])).toEqual(["A", "B"]);
  });
});

describe("the entry list", () => {
  const lists = { prepend: ["P1", "P2"], append: ["A1"], delete: ["O2"] };
  const id = (s: string) => s;

  it("lists prepend, the profile's own and append entries, marking deletions and following the search", () => {
    const rows = entryRows(lists, ["O1", "O2"], id, () => true);
    expect(rows.map((r) => [r.id, r.deleted])).toEqual([["prepend:P1", false], ["prepend:P2", false], ["original:O1", false], ["original:O2", true], ["append:A1", false]]);
    expect(entryRows(lists, ["O1", "O2"], id, (k) => k.endsWith("2")).map((r) => r.id)).toEqual(["prepend:P2", "original:O2"]);
  });

  it("moves by shown positions mapped to the full list; a missing or equal position does nothing", () => {
    expect(moveWithin(["a", "b", "c", "d"], id, ["b", "d"], 0, 1)).toEqual(["a", "c", "d", "b"]);
    expect(moveWithin(["a", "b"], id, ["a", "b"], 1, 1)).toEqual(["a", "b"]);
    expect(moveWithin(["a", "b"], id, ["a", "z"], 0, 1)).toEqual(["a", "b"]);
  });
});

describe("share-link import", () => {
  const links = ["trojan://pw@a.example:443#A", "not a link", "trojan://pw@b.example:443#B", "trojan://pw@c.example:443#A"];

  it("a plain block imports each parsable line, skipping failures and repeated names", async () => {
    expect((await importLinks(links.join("\n"))).map((p) => p.name)).toEqual(["A", "B"]);
  });

  it("a Base64 block of links imports each line", async () => {
    expect((await importLinks(btoa(links.join("\n")))).map((p) => p.name)).toEqual(["A", "B"]);
  });

  it("imports more than one batch of 50 lines", async () => {
    const many = Array.from({ length: 120 }, (_, i) => `trojan://pw@h${i}.example:443#N${i}`).join("\n");
    expect(await importLinks(many)).toHaveLength(120);
  });
});

describe("group editor names", () => {
  it("offers policies, groups in their final order, then proxies, each once and without deleted ones", () => {
    const names = proxyChoices(
      { prepend: [{ name: "G0" }], append: [{ name: "G9" }], delete: ["G2"] },
      [{ name: "G1" }, { name: "G2" }],
      { prepend: [{ name: "X0" }], append: ["X9"], delete: ["X2"] },
      [{ name: "X1" }, { name: "X2" }, { name: "G1" }],
    );
    expect(names).toEqual(["DIRECT", "REJECT", "REJECT-DROP", "PASS", "G0", "G1", "G9", "X0", "X1", "X9"]);
  });
});

import { describe, expect, it } from "vitest";

import {
  defaultDnsDocument, documentFromForm, formFromDocument, hostsFromText, listFromText, mappingToText, policyFromText,
  reduceCoreMessage, validationMessage,
} from "@/features/settings/api/dns-document";

describe("DNS text conversions", () => {
  it("a policy text of two entries gives a list of two servers and a list of one", () =>
    expect(policyFromText("+.lan=1.1.1.1;8.8.8.8, geosite:cn = https://doh.pub/dns-query")).toEqual({
      "+.lan": ["1.1.1.1", "8.8.8.8"],
      "geosite:cn": ["https://doh.pub/dns-query"],
    }));

  it("hosts give one text and a list of two; pieces without = are dropped; = in a value is kept", () =>
    expect(hostsFromText("a.lan=10.0.0.1, b.lan=10.0.0.2;10.0.0.3, junk, c=d=e")).toEqual({
      "a.lan": "10.0.0.1",
      "b.lan": ["10.0.0.2", "10.0.0.3"],
      c: "d=e",
    }));

  it("lists split at commas without blanks; mappings write lists with semicolons", () => {
    expect(listFromText(" a, ,b ,")).toEqual(["a", "b"]);
    expect(listFromText("  ")).toEqual([]);
    expect(mappingToText({ x: ["1", "2"], y: "3" })).toBe("x=1;2, y=3");
  });
});

describe("DNS form and document", () => {
  it("a stored enhanced-mode of normal opens as fake-ip; absent keys take the defaults", () => {
    const f = formFromDocument({ dns: { "enhanced-mode": "normal", "fake-ip-filter-mode": "odd", ipv6: false } });
    expect([f.enhancedMode, f.fakeIpFilterMode, f.ipv6, f.listen]).toEqual(["fake-ip", "blacklist", false, ":53"]);
    expect(f.nameserverPolicy).toBe("");
  });

  it("the default form gives back the whole default document, keys in order", () => {
    const doc = documentFromForm(formFromDocument(defaultDnsDocument()));
    expect(doc).toEqual(defaultDnsDocument());
    expect(Object.keys(doc.dns as object)[0]).toBe("enable");
    expect(Object.keys(doc.dns as object).at(-1)).toBe("direct-nameserver");
  });

  it("unknown keys survive the form and come after its keys; a document without them drops them", () => {
    const doc = { dns: { enable: false, "cache-algorithm": "arc", "fallback-filter": { geosite: ["gfw"] } }, hosts: {}, extra: 1 };
    const back = documentFromForm(formFromDocument(doc));
    expect((back.dns as Record<string, unknown>)["cache-algorithm"]).toBe("arc");
    expect(Object.keys(back.dns as object).at(-1)).toBe("cache-algorithm");
    expect((back.dns as Record<string, Record<string, unknown>>)["fallback-filter"].geosite).toEqual(["gfw"]);
    expect(back.extra).toBe(1);
    const edited = documentFromForm(formFromDocument({ dns: { enable: false }, hosts: {} }));
    expect("cache-algorithm" in (edited.dns as object)).toBe(false);
  });
});

describe("the core's check", () => {
  it("three core lines with one level=error show only its msg", () => {
    const out = [
      'time="2025-01-01" level=info msg="Start initial configuration in progress"',
      'time="2025-01-01" level=error msg="dns: invalid nameserver \\"x\\""',
      'time="2025-01-01" level=warning msg="other"',
    ].join("\n");
    expect(validationMessage({ status: "invalid", message: out })).toBe('dns: invalid nameserver \\"x\\"');
  });

  it.each([
    [{ status: "skipped" }, "Configuration validation skipped"],
    [{ status: "invalid", message: "plain failure" }, "plain failure"],
  ])("%j shows %j", (answer, want) => expect(validationMessage(answer)).toBe(want));

  it("a failing line without msg is kept whole", () =>
    expect(reduceCoreMessage("level=error\nconfig failed badly")).toBe("level=error, config failed badly"));
});

import { fireEvent, screen, waitFor } from "@testing-library/react";
import { parse } from "yaml";
import { beforeAll, describe, expect, it } from "vitest";

import { defaultDnsDocument } from "@/features/settings/api/dns-document";
import { DnsDialog, dnsYaml } from "@/features/settings/components/DnsDialog";
import { loadEnglish, mount, notices } from "./page-fixture";

beforeAll(loadEnglish);

const save = () => fireEvent.click(screen.getByRole("button", { name: "Save" }));
const savedDocs = (stub: ReturnType<typeof mount>["stub"]) =>
  stub.calls.filter((c) => c.command === "save_dns_config").map((c) => c.args.dnsConfig as Record<string, any>);

describe("DNS dialog", () => {
  it("with no stored document it opens the defaults and Save writes the whole document, applied when the override is on", async () => {
    let closed = false;
    const { stub } = mount(<DnsDialog open overrideOn onClose={() => (closed = true)} />, {
      get_dns_config_content: () => null,
      save_dns_config: () => null,
      validate_dns_config: () => ({ status: "valid" }),
      apply_dns_config: () => null,
    });
    await waitFor(() => expect(stub.count("get_dns_config_content")).toBe(1));
    expect((screen.getByLabelText("dns-listen") as HTMLInputElement).value).toBe(":53");
    save();
    await waitFor(() => expect(closed).toBe(true));
    expect(savedDocs(stub)).toEqual([defaultDnsDocument()]);
    expect(stub.calls.find((c) => c.command === "apply_dns_config")!.args).toEqual({ apply: true });
    expect(notices()).toContain("DNS settings saved");
  });

  it("a failing check shows the core's error line, keeps the dialog and applies nothing", async () => {
    let closed = false;
    const { stub } = mount(<DnsDialog open overrideOn onClose={() => (closed = true)} />, {
      get_dns_config_content: () => "dns:\n  enable: true\n",
      save_dns_config: () => null,
      validate_dns_config: () => ({
        status: "invalid",
        message: 'level=info msg="loading"\nlevel=error msg="parse dns: bad nameserver"\nlevel=info msg="done"',
      }),
    });
    await waitFor(() => expect(stub.count("get_dns_config_content")).toBe(1));
    save();
    await waitFor(() => expect(notices()).toContain("DNS configuration error: parse dns: bad nameserver"));
    expect(closed).toBe(false);
    expect(stub.count("save_dns_config")).toBe(1);
    expect(stub.count("apply_dns_config")).toBe(0);
  });

  it("a check that is neither valid nor invalid says validation was skipped", async () => {
    mount(<DnsDialog open overrideOn={false} onClose={() => undefined} />, {
      get_dns_config_content: () => null,
      save_dns_config: () => null,
      validate_dns_config: () => ({ status: "skipped" }),
    });
    save();
    await waitFor(() => expect(notices()).toContain("DNS configuration error: Configuration validation skipped"));
  });

  it("an unknown key survives the form, the round trip through the text, and the save", async () => {
    const { stub } = mount(<DnsDialog open overrideOn={false} onClose={() => undefined} />, {
      get_dns_config_content: () => 'dns:\n  enable: false\n  "enhanced-mode": normal\n  cache-algorithm: arc\nhosts: {}\n',
      save_dns_config: () => null,
      validate_dns_config: () => ({ status: "valid" }),
    });
    await waitFor(() => expect((screen.getByLabelText("dns-enable") as HTMLInputElement).checked).toBe(false));
    fireEvent.click(screen.getByRole("button", { name: "Advanced" }));
    fireEvent.click(await screen.findByRole("button", { name: "Visual" }));
    await waitFor(() => expect(screen.queryByTestId("dns-yaml")).toBeNull());
    save();
    await waitFor(() => expect(savedDocs(stub)).toHaveLength(1));
    const doc = savedDocs(stub)[0];
    expect(doc.dns["cache-algorithm"]).toBe("arc");
    expect(doc.dns["enhanced-mode"]).toBe("fake-ip");
    expect(doc.dns.enable).toBe(false);
  });

  it("the advanced text quotes every text and reads back as the same document", () => {
    const text = dnsYaml(defaultDnsDocument());
    expect(parse(text)).toEqual(defaultDnsDocument());
    expect(text).toContain('listen: ":53"');
    expect(text).toContain('- "*.lan"');
  });
});

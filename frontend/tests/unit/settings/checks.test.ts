import { describe, expect, it } from "vitest";

import {
  DEFAULT_BYPASS, isCidr, isHost, isLocalListenAddress, isPortText, isProxyHost, isValidBypass, parseIPv6, storedProxyHost,
} from "@/features/settings/api/address-checks";
import { checkPortForm, portFieldValue, portFormFrom, randomPort, type ProxyPortSettings } from "@/features/settings/api/port-form";
import { checkTunnelForm, tunnelEntry, EMPTY_TUNNEL_FORM } from "@/features/settings/api/tunnels";
import { BUILTIN_WEB_UI, WebUiError, webUiAddress } from "@/features/settings/api/web-ui";
import { corsPatch, ALWAYS_INCLUDED_ORIGINS } from "@/features/settings/api/cors";
import {
  checkSysproxyForm, guardFieldValue, hostSuggestions, sysproxyFormFrom, sysproxyPatch, DEFAULT_PAC,
} from "@/features/settings/api/sysproxy-form";
import { routeExcludeInvalid, tunFormFrom, tunValue, DEFAULT_TUN_FORM } from "@/features/settings/api/tun-form";

const ports = (over: Partial<ProxyPortSettings> = {}): ProxyPortSettings => ({
  ...portFormFrom({ zelto_mixed_port: 7897 }, undefined),
  ...over,
});

describe("ports form", () => {
  it.each([
    ["a disabled SOCKS port 0 fails the range", ports({ socks: { enabled: false, port: 0 } }), "settings.modals.clashPort.messages.invalidPort"],
    ["mixed port above 65535", ports({ mixedPort: 65536 }), "settings.modals.clashPort.messages.invalidPort"],
    ["two disabled equal ports pass", ports({ socks: { enabled: false, port: 8000 }, http: { enabled: false, port: 8000 } }), null],
    ["a disabled listener may share the mixed port", ports({ http: { enabled: false, port: 7897 } }), null],
    ["mixed equal to an enabled listener", ports({ socks: { enabled: true, port: 7897 } }), "settings.modals.clashPort.messages.duplicatePort"],
    ["two enabled listeners equal", ports({ socks: { enabled: true, port: 9000 }, http: { enabled: true, port: 9000 } }), "settings.modals.clashPort.messages.duplicatePort"],
  ])("%s", (_w, form, want) => expect(checkPortForm(form)).toBe(want));

  it("fills from the settings, then the controller, then the defaults; redir and tproxy always off", () => {
    expect(portFormFrom(undefined, { mixed_port: 7000 })).toEqual({
      mixedPort: 7000, socks: { enabled: false, port: 7898 }, http: { enabled: false, port: 7899 },
      redir: { enabled: false, port: 7895 }, tproxy: { enabled: false, port: 7896 },
    });
    const f = portFormFrom({ zelto_mixed_port: 1234, zelto_socks_enabled: true, zelto_socks_port: 2000, zelto_port: 3000 }, { mixed_port: 7000 });
    expect([f.mixedPort, f.socks, f.http.port]).toEqual([1234, { enabled: true, port: 2000 }, 3000]);
  });

  it.each([["12a34", 1234], ["", 0], ["1234567", 12345], ["x", 0]])("typed %j keeps %d", (text, n) =>
    expect(portFieldValue(text)).toBe(n));

  it("random ports span 1025 to 65535", () => {
    expect(randomPort(() => 0)).toBe(1025);
    expect(randomPort(() => 0.9999999999)).toBe(65535);
  });
});

describe("addresses", () => {
  it.each([
    ["::", true], ["::1", true], ["fe80::1%eth0", false], ["2001:db8::1", true], ["1:2:3:4:5:6:7:8", true],
    ["1:2:3:4:5:6:7:8:9", false], ["1::2::3", false], ["::ffff:192.0.2.1", true], ["64:ff9b::1.2.3.4", true],
    ["1:2:3:4:5:6:1.2.3.4", true], ["12345::", false], ["g::", false], ["", false],
  ])("IPv6 %j: %s", (text, ok) => expect(parseIPv6(text) !== null).toBe(ok));

  it.each([
    ["localhost", true], ["LocalHost", true], ["0.0.0.0", true], ["127.0.0.1", true], ["10.1.2.3", true],
    ["172.16.0.1", true], ["172.32.0.1", false], ["192.168.1.1", true], ["8.8.8.8", false], ["[::1]", true],
    ["::", true], ["fd00::1", true], ["fe80::1", true], ["2001:db8::1", false], ["example.com", false],
  ])("listen address %j: %s", (text, ok) => expect(isLocalListenAddress(text)).toBe(ok));

  it.each([
    ["example.com", true], ["intranet", true], ["a-b.example", true], ["-a.com", false], ["[2001:db8::1]", true],
    ["1.2.3.4", true], ["under_score.com", false], ["", false],
  ])("target host %j: %s", (text, ok) => expect(isHost(text)).toBe(ok));

  it.each([["0", true], ["65535", true], ["65536", false], ["080", false], ["", false], ["1a", false]])(
    "port text %j: %s", (text, ok) => expect(isPortText(text)).toBe(ok));

  it.each([
    ["10.0.0.0/8", true], ["10.0.0.0", false], ["10.0.0.0/33", false], ["fd00::/8", true], ["fd00::/129", false],
    ["/8", false], ["example.com/8", false], ["10.0.0.0/", false],
  ])("CIDR %j: %s", (text, ok) => expect(isCidr(text)).toBe(ok));

  it.each([
    ["127.0.0.1", true], ["256.0.0.1", false], ["fe80::1%eth0", true], ["::ffff:10.0.0.1", true], ["[::1]", true],
    ["my-host.lan", true], ["bad-.lan", false], ["a..b", false], ["", false],
  ])("proxy host %j: %s", (text, ok) => expect(isProxyHost(text)).toBe(ok));

  it("an IPv6 proxy host is stored in brackets, others as typed", () => {
    expect(storedProxyHost("::1")).toBe("[::1]");
    expect(storedProxyHost("[::1]")).toBe("[::1]");
    expect(storedProxyHost("127.0.0.1")).toBe("127.0.0.1");
  });
});

describe("bypass list", () => {
  it.each([
    ["localhost;127.*;<local>", true],
    ["localhost; 127.*; <local>;", true],
    ["localhost,127.*,<local>", false],
    ["localhost;;127.*", false],
    ["*.example.com;192.168.1.1;fe80::1", true],
    ["LOCALHOST", true],
    ["a b", false],
  ])("%j: %s", (text, ok) => expect(isValidBypass(text)).toBe(ok));

  it("the default list passes its own check and ends in <local>", () => {
    expect(isValidBypass(DEFAULT_BYPASS)).toBe(true);
    expect(DEFAULT_BYPASS.split(";")).toHaveLength(21);
    expect(DEFAULT_BYPASS.endsWith("172.31.*;<local>")).toBe(true);
  });
});

describe("tunnels", () => {
  const form = { ...EMPTY_TUNNEL_FORM, localAddr: "127.0.0.1", localPort: "6553", targetAddr: "example.com", targetPort: "53" };
  it.each([
    ["a public IPv4 local address is refused", { localAddr: "8.8.8.8" }, "invalidLocalAddr"],
    ["a domain target is accepted", {}, null],
    ["an empty field", { targetPort: " " }, "incomplete"],
    ["a local port with a leading zero", { localPort: "053" }, "invalidLocalPort"],
    ["a target that is no host", { targetAddr: "exa mple" }, "invalidTargetAddr"],
    ["a target port above 65535", { targetPort: "70000" }, "invalidTargetPort"],
  ])("%s", (_w, over, want) =>
    expect(checkTunnelForm({ ...form, ...over })).toBe(want && `settings.sections.clash.form.fields.tunnels.messages.${want}`));

  it("tcp+udp is stored as two networks, IPv6 hosts in brackets, the proxy only when chosen", () => {
    expect(tunnelEntry(form)).toEqual({ network: ["tcp", "udp"], address: "127.0.0.1:6553", target: "example.com:53" });
    expect(tunnelEntry({ ...form, protocol: "udp", localAddr: "::1", targetAddr: "2001:db8::1" }, "Node A")).toEqual({
      network: ["udp"], address: "[::1]:6553", target: "[2001:db8::1]:53", proxy: "Node A",
    });
  });
});

describe("web UI", () => {
  const info = (server: string, secret = "") => ({ server, secret });
  it.each([
    ["%port with a server ending in a colon opens 9097", "http://%host:%port/ui", info("127.0.0.1:"), "http://127.0.0.1:9097/ui"],
    ["the secret is percent-encoded", "http://x/#s=%secret", info("127.0.0.1:9090", "a b&c/d"), "http://x/#s=a%20b%26c%2Fd"],
    ["no placeholder needs no controller", "https://%host/", null, "https://127.0.0.1/"],
    ["an empty entry opens nothing", "   ", null, null],
  ])("%s", (_w, template, i, want) => expect(webUiAddress(template, i)).toBe(want));

  it.each([
    ["a server without a colon", info("localhost"), "settings.modals.webUI.errors.invalidServer"],
    ["no controller information", null, "settings.modals.webUI.errors.clashInfoUnavailable"],
  ])("%s fails with its message", (_w, i, key) => {
    const err = (() => {
      try {
        webUiAddress("http://%host:%port", i);
      } catch (e) {
        return e;
      }
    })();
    expect(err).toBeInstanceOf(WebUiError);
    expect((err as WebUiError).key).toBe(key);
  });

  it("every built-in template carries the secret only after #", () => {
    for (const t of BUILTIN_WEB_UI) {
      expect(t.indexOf("#")).toBeGreaterThan(0);
      expect(t.indexOf("%secret")).toBeGreaterThan(t.indexOf("#"));
    }
  });
});

describe("CORS", () => {
  it("an origin typed equal to an always-included one is sent once; blanks are dropped", () => {
    const patch = corsPatch({ allowPrivateNetwork: false, origins: [" http://localhost:3000 ", "", "https://a.example"] });
    expect(patch["external-controller-cors"]).toEqual({
      "allow-private-network": false,
      "allow-origins": ["http://localhost:3000", "https://a.example", ...ALWAYS_INCLUDED_ORIGINS.filter((o) => o !== "http://localhost:3000")],
    });
  });
});

describe("system-proxy form", () => {
  const form = (over = {}) => ({ ...sysproxyFormFrom({}), ...over });
  it.each([
    ["loopback, 127.* and <local> joined by semicolons", { useDefaultBypass: false, bypass: "localhost;127.*;<local>" }, null],
    ["the same joined by commas", { useDefaultBypass: false, bypass: "localhost,127.*,<local>" }, "settings.modals.sysproxy.messages.invalidBypass"],
    ["anything with the check off", { useDefaultBypass: false, bypassCheck: false, bypass: "localhost,127.*" }, null],
    ["anything in PAC mode", { useDefaultBypass: false, pac: true, bypass: "a,b" }, null],
    ["guard 0 is refused", { guardDuration: 0 }, "settings.modals.sysproxy.messages.durationTooShort"],
    ["a host that is no host", { host: "bad host" }, "settings.modals.sysproxy.messages.invalidProxyHost"],
    ["an empty host means loopback", { host: "" }, null],
  ])("%s", (_w, over, want) => expect(checkSysproxyForm(form(over))).toBe(want));

  it('the guard field keeps digits: "1x0" is 10', () => expect(guardFieldValue("1x0")).toBe(10));

  it("the patch holds what changed; the PAC script gets the host and keeps %mixed-port%", () => {
    const stored = { proxy_host: "127.0.0.1", pac_file_content: DEFAULT_PAC, enable_proxy_guard: false };
    const patch = sysproxyPatch({ ...sysproxyFormFrom(stored), host: "::1", guard: true }, stored);
    expect(patch.enable_proxy_guard).toBe(true);
    expect(patch.proxy_host).toBe("[::1]");
    expect(patch.pac_file_content).toContain("PROXY [::1]:%mixed-port%");
    expect(Object.keys(patch).sort()).toEqual(["enable_proxy_guard", "pac_file_content", "proxy_host"]);
  });

  it("suggestions: loopback forms, the host name with .local, interface addresses once each", () => {
    const nics = [{ addr: [{ V4: { ip: "192.168.1.5" } }, { V6: { ip: "fe80::1" } }] }, { addr: [{ V4: { ip: "192.168.1.5" } }] }];
    expect(hostSuggestions("desk", nics)).toEqual(["127.0.0.1", "localhost", "desk.local", "192.168.1.5", "fe80::1"]);
    expect(hostSuggestions("localhost", null)).toEqual(["127.0.0.1", "localhost"]);
  });
});

describe("TUN form", () => {
  it.each([
    ["a private network with its prefix passes with auto route", { routeExclude: "192.168.0.0/16" }, false],
    ["without a prefix it fails with auto route", { routeExclude: "192.168.0.0" }, true],
    ["anything passes with auto route off", { autoRoute: false, routeExclude: "nonsense" }, false],
  ])("%s", (_w, over, invalid) => expect(routeExcludeInvalid({ ...DEFAULT_TUN_FORM, ...over })).toBe(invalid));

  it("a stored lwip stack saved unchanged stays lwip; empty device and mtu take the defaults", () => {
    const f = tunFormFrom({ tun: { stack: "lwip", "dns-hijack": ["any:53", "tcp://any:53"], mtu: 9000 } });
    expect(f.dnsHijack).toBe("any:53,tcp://any:53");
    expect(tunValue(f)).toMatchObject({ stack: "lwip", "dns-hijack": ["any:53", "tcp://any:53"], mtu: 9000 });
    expect(tunValue({ ...f, device: "", mtu: "x", dnsHijack: "" })).toMatchObject({ device: "Mihomo", mtu: 1500, "dns-hijack": [] });
    expect(tunFormFrom(undefined)).toEqual(DEFAULT_TUN_FORM);
  });
});

import { describe, expect, it, vi } from "vitest";

import { lenientBase64, parseUri } from "@/features/profiles/api/parse-uri";

const b64 = (text: string) => btoa(unescape(encodeURIComponent(text)));
const UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

describe("parseUri", () => {
  it.each([
    // Scheme detection is case-blind.
    ["HY2 in capitals", `HY2://secret@example.com:8443?sni=sni.example#Node`,
      { name: "Node", type: "hysteria2", server: "example.com", port: 8443, password: "secret", sni: "sni.example" }],
    ["socks5 without port gets 443", "socks5://user:pass@10.0.0.1",
      { name: "SOCKS5 10.0.0.1:443", type: "socks5", server: "10.0.0.1", port: 443, username: "user", password: "pass" }],
    ["http with tls flag and an unknown ip version", "http://h.example:8080?tls&ip-version=v9#H",
      { name: "H", type: "http", server: "h.example", port: 8080, tls: true, "ip-version": "dual" }],
    ["a blank fragment gives the default name", "trojan://pw@t.example:443#%20%20",
      { name: "Trojan t.example:443", type: "trojan", server: "t.example", port: 443, password: "pw" }],
    ["vless reality", `vless://${UUID}@r.example:443?security=reality&pbk=PUB&sid=ab12&sni=www.example.com&flow=xtls-rprx-vision&fp=chrome#R`,
      { name: "R", type: "vless", server: "r.example", port: 443, uuid: UUID, tls: true, servername: "www.example.com", flow: "xtls-rprx-vision",
        "client-fingerprint": "chrome", "reality-opts": { "public-key": "PUB", "short-id": "ab12" }, network: "tcp" }],
    ["vless security none", `vless://${UUID}@n.example:80?security=none&encryption=none#N`,
      { name: "N", type: "vless", server: "n.example", port: 80, uuid: UUID, encryption: "", network: "tcp" }],
    ["vless grpc without path", `vless://${UUID}@g.example:443?type=grpc&security=tls#G`,
      { name: "G", type: "vless", server: "g.example", port: 443, uuid: UUID, tls: true, network: "grpc" }],
    ["vless ws takes the server name from the Host header", `vless://${UUID}@w.example:443?type=ws&security=tls&host=cdn.example&path=%2Fws#W`,
      { name: "W", type: "vless", server: "w.example", port: 443, uuid: UUID, tls: true, network: "ws", servername: "cdn.example",
        "ws-opts": { headers: { Host: "cdn.example" }, path: "/ws" } }],
    ["vless httpupgrade sets the upgrade keys", `vless://${UUID}@u.example:443?type=httpupgrade&path=%2Fup#U`,
      { name: "U", type: "vless", server: "u.example", port: 443, uuid: UUID, network: "ws",
        "ws-opts": { path: "/up", "v2ray-http-upgrade": true, "v2ray-http-upgrade-fast-open": true } }],
    ["vless in the Base64 form", `vless://${b64(`auto:${UUID}@b.example:443`)}?remarks=Based&tls=1&pbk=K`,
      { name: "Based", type: "vless", server: "b.example", port: 443, uuid: UUID, tls: true, network: "tcp", "reality-opts": { "public-key": "K" } }],
    ["trojan ws", "trojan://pw@t.example?type=ws&host=h.example&path=%2Fp&sni=s.example&allowInsecure=1",
      { name: "Trojan t.example:443", type: "trojan", server: "t.example", port: 443, password: "pw", network: "ws", sni: "s.example",
        "ws-opts": { headers: { Host: "h.example" }, path: "/p" } }],
    ["wireguard reserved of three", "wg://KEY@w.example:51820?publickey=PUB&address=10.0.0.2/32,[fd00::2]/128&reserved=1,2,3&mtu=1280#WG",
      { name: "WG", type: "wireguard", server: "w.example", port: 51820, "private-key": "KEY", udp: true, "public-key": "PUB",
        ip: "10.0.0.2", ipv6: "fd00::2", reserved: [1, 2, 3], mtu: 1280 }],
    ["wireguard reserved of two is dropped", "wireguard://KEY@w.example:51820?reserved=1,2#WG",
      { name: "WG", type: "wireguard", server: "w.example", port: 51820, "private-key": "KEY", udp: true }],
    ["tuic", "tuic://uuid-1:p%40ss@t.example:443?congestion_control=bbr&alpn=h3&udp_relay_mode=native&reduce_rtt=1#T",
      { name: "T", type: "tuic", server: "t.example", port: 443, uuid: "uuid-1", password: "p@ss", alpn: ["h3"], "udp-relay-mode": "native", "reduce-rtt": true }],
    ["hysteria", "hysteria://h.example:443?auth=secret&peer=p.example&upmbps=10&downmbps=50&insecure=1#Hy",
      { name: "Hy", type: "hysteria", server: "h.example", port: 443, "auth-str": "secret", sni: "p.example", up: "10", down: "50",
        "skip-cert-verify": true, protocol: "udp" }],
    ["anytls", "anytls://pw@a.example:443?sni=s.example&insecure=1#A",
      { name: "A", type: "anytls", server: "a.example", port: 443, password: "pw", udp: true, sni: "s.example", "skip-cert-verify": true }],
  ])("%s", (_what, link, expected) => {
    expect(parseUri(link)).toEqual(expected);
  });

  it("ss with a Base64 user part and with a plain one give the same record", () => {
    const based = parseUri(`ss://${b64("aes-256-gcm:pass:word")}@s.example:8388#S`);
    const plain = parseUri("ss://aes-256-gcm:pass:word@s.example:8388#S");
    expect(based).toEqual({ name: "S", type: "ss", server: "s.example", port: 8388, cipher: "aes-256-gcm", password: "pass:word" });
    expect(plain).toEqual(based);
    // The whole link in Base64 (the old form) reads the same too.
    expect(parseUri(`ss://${b64("aes-256-gcm:pass:word@s.example:8388")}#S`)).toEqual(based);
  });

  it("ss plugins: obfs is read, kcptun is refused", () => {
    expect(parseUri("ss://aes-128-gcm:pw@s.example:8388?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dcdn.example#O")).toMatchObject({
      plugin: "obfs",
      "plugin-opts": { mode: "http", host: "cdn.example" },
    });
    expect(() => parseUri("ss://aes-128-gcm:pw@s.example:8388?plugin=kcptun%3Bmode%3Dfast")).toThrow("Unsupported plugin option: kcptun");
  });

  it.each([
    ["chacha20-poly1305", "chacha20-ietf-poly1305"],
    ["rot13", "auto"],
    [undefined, "auto"],
  ])("vmess cipher %s gives %s", (scy, cipher) => {
    const link = `vmess://${b64(JSON.stringify({ v: "2", ps: "V", add: "v.example", port: "443", id: UUID, scy }))}`;
    expect(parseUri(link).cipher).toBe(cipher);
  });

  it.each([
    ["without net", { add: "v.example", port: 443, id: UUID, ps: "V" }, undefined, undefined],
    ["ws without host and path", { add: "v.example", port: 443, id: UUID, ps: "V", net: "ws" }, undefined, undefined],
    ["ws with host", { add: "v.example", port: 443, id: UUID, ps: "V", net: "ws", host: "h.example", path: "/v", tls: "tls" }, "ws",
      { path: "/v", headers: { Host: "h.example" } }],
    ["httpupgrade", { add: "v.example", port: 443, id: UUID, ps: "V", net: "httpupgrade", path: "/u" }, "ws",
      { path: "/u", "v2ray-http-upgrade": true, "v2ray-http-upgrade-fast-open": true }],
  ])("vmess JSON %s", (_what, json, network, wsOpts) => {
    const proxy = parseUri(`vmess://${b64(JSON.stringify(json))}`);
    expect(proxy.network).toBe(network);
    expect(proxy["ws-opts"]).toEqual(wsOpts);
    if ((json as { tls?: string }).tls) expect(proxy.servername).toBe("h.example");
  });

  it("vmess in the comma form", () => {
    const text = `Name = vmess, c.example, 443, chacha20-ietf-poly1305, "${UUID}", obfs=wss, obfs-path="/p", obfs-header="Host: cdn.example"`;
    expect(parseUri(`vmess://${b64(text)}`)).toEqual({
      name: "Name", type: "vmess", server: "c.example", port: 443, cipher: "chacha20-ietf-poly1305", uuid: UUID, tls: true,
      network: "ws", "ws-opts": { path: "/p", headers: { Host: "cdn.example" } },
    });
  });

  it("a vmess text that is neither JSON nor a query is logged and has no port", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(() => parseUri("vmess://not-json-at-all")).toThrow("Invalid vmess uri: invalid port");
    expect(warn.mock.calls[0][0]).toContain("[URI_VMESS] JSON.parse(content) failed");
    warn.mockRestore();
  });

  it.each([
    ["trojan://t.example:443", "Invalid trojan uri"],
    [`vless://${UUID}@v.example`, "Invalid vless uri: missing port"],
    [`vless://${UUID}@v.example:70000`, "Invalid vless uri: invalid port"],
    ["vless://nothing-here", "Invalid vless uri"],
    ["ss://aes-128-gcm:pw@s.example", "Invalid ss uri: missing port"],
    ["ss://aes-128-gcm:pw@s.example:0", "Invalid ss uri: invalid port"],
    ["tuic://only-uuid@t.example:443", "Invalid tuic uri"],
    ["anytls://", "Invalid anytls uri"],
    ["ftp://x.example", "Unknown uri type: ftp"],
    ["just text", "Unknown uri type: just text"],
  ])("%s fails with %s", (link, message) => {
    expect(() => parseUri(link)).toThrow(message);
  });
});

describe("lenientBase64", () => {
  it.each([
    ["URL alphabet without padding", b64("ab?>").replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, ""), "ab?>"],
    ["line breaks inside", `${b64("hello world").slice(0, 4)}\n${b64("hello world").slice(4)}`, "hello world"],
    ["not Base64 at all", "plain:text", "plain:text"],
    ["decodes to control characters", btoa("\x01\x02"), btoa("\x01\x02")],
  ])("%s", (_what, input, output) => {
    expect(lenientBase64(input)).toBe(output);
  });
});

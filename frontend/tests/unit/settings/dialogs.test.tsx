import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { beforeAll, describe, expect, it } from "vitest";

import { ExternalControllerDialog } from "@/features/settings/components/ExternalControllerDialog";
import { PortsDialog } from "@/features/settings/components/PortsDialog";
import { SysproxyDialog } from "@/features/settings/components/SysproxyDialog";
import { TunDialog } from "@/features/settings/components/TunDialog";
import { TunnelsDialog } from "@/features/settings/components/TunnelsDialog";
import { WebUiDialog } from "@/features/settings/components/WebUiDialog";
import { loadEnglish, mount, notices } from "./page-fixture";

beforeAll(loadEnglish);
const noop = () => undefined;
const input = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const type = (label: string, value: string) => fireEvent.change(input(label), { target: { value } });
const save = () => fireEvent.click(screen.getByRole("button", { name: "Save" }));

describe("external controller", () => {
  it("switching on with a blank secret stores nothing and keeps the dialog open", async () => {
    const { stub } = mount(<ExternalControllerDialog open onClose={noop} />, {
      get_zelto_config: () => ({ enable_external_controller: false }),
      get_clash_info: () => ({ server: "127.0.0.1:9097", secret: "" }),
    });
    await waitFor(() => expect(stub.count("get_clash_info")).toBeGreaterThan(0));
    fireEvent.click(input("controller-enable"));
    type("controller-address", "127.0.0.1:9090");
    save();
    await waitFor(() => expect(notices()).toContain("The secret is required"));
    expect(stub.count("patch_zelto_config") + stub.count("patch_clash_config")).toBe(0);
    expect(screen.getByTestId("controller-dialog")).toBeTruthy();
  });

  it("a complete form stores the switch, then the address and secret", async () => {
    const { stub } = mount(<ExternalControllerDialog open onClose={noop} />, { patch_clash_config: () => null });
    fireEvent.click(input("controller-enable"));
    type("controller-address", " 127.0.0.1:9090 ");
    type("controller-secret", "s3cret");
    save();
    await waitFor(() => expect(notices()).toContain("Saved successfully"));
    expect(stub.calls.filter((c) => c.command.startsWith("patch_")).map((c) => [c.command, c.args.payload])).toEqual([
      ["patch_zelto_config", { enable_external_controller: true }],
      ["patch_clash_config", { "external-controller": "127.0.0.1:9090", secret: "s3cret" }],
    ]);
  });
});

describe("ports dialog", () => {
  it("a port the back end finds taken keeps the dialog open with the port named", async () => {
    let closed = false;
    const { stub } = mount(<PortsDialog open onClose={() => (closed = true)} />, {
      save_proxy_ports: () => ({ status: "conflict", port: 7897 }),
    });
    await waitFor(() => expect(input("mixed-port").value).toBe("7897"));
    type("mixed-port", "78a97");
    save();
    await waitFor(() => expect(notices()).toContain("Port 7897 is already in use"));
    expect(closed).toBe(false);
    expect(stub.calls.find((c) => c.command === "save_proxy_ports")!.args.settings).toEqual({
      mixedPort: 7897, socks: { enabled: false, port: 7898 }, http: { enabled: false, port: 7899 },
      redir: { enabled: false, port: 7895 }, tproxy: { enabled: false, port: 7896 },
    });
  });

  it("a duplicate among enabled listeners is refused before anything is sent", async () => {
    const { stub } = mount(<PortsDialog open onClose={noop} />, { get_zelto_config: () => ({ zelto_mixed_port: 7897, zelto_socks_enabled: true, zelto_socks_port: 7897 }) });
    await waitFor(() => expect(input("socks-port").value).toBe("7897"));
    save();
    await waitFor(() => expect(notices()).toContain("Enabled listeners must use different ports"));
    expect(stub.count("save_proxy_ports")).toBe(0);
  });
});

describe("tunnels dialog", () => {
  it("a probe answering conflict keeps the form filled; an available one lists the entry and saves two networks", async () => {
    let answer = { status: "conflict", port: 6553 };
    const stored = { network: ["tcp"], address: "127.0.0.1:7000", target: "web.example:80" };
    const { stub } = mount(<TunnelsDialog open onClose={noop} />, {
      get_runtime_config: () => ({ tunnels: [stored] }),
      probe_listener: () => answer,
      patch_clash_config: () => null,
    });
    // The stored tunnel listed: the dialog has been filled from the configuration, which would
    // empty a form typed into before it.
    await waitFor(() => expect(screen.getAllByTestId("tunnel-entry")).toHaveLength(1));
    fireEvent.click(screen.getByRole("button", { name: "Add a new tunnel" }));
    type("localAddr", "127.0.0.1");
    type("localPort", "6553");
    type("targetAddr", "dns.example");
    type("targetPort", "53");
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    await waitFor(() => expect(notices()).toContain("Port 6553 is already in use"));
    expect(input("localPort").value).toBe("6553");
    expect(stub.calls.find((c) => c.command === "probe_listener")!.args.request).toEqual({ address: "127.0.0.1:6553", transports: ["tcp", "udp"] });
    answer = { status: "available", port: 6553 };
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    await waitFor(() => expect(screen.getAllByTestId("tunnel-entry")).toHaveLength(2));
    expect(input("localPort").value).toBe("");
    save();
    await waitFor(() => expect(stub.count("patch_clash_config")).toBe(1));
    expect(stub.calls.find((c) => c.command === "patch_clash_config")!.args.payload).toEqual({
      tunnels: [stored, { network: ["tcp", "udp"], address: "127.0.0.1:6553", target: "dns.example:53" }],
    });
  });
});

describe("TUN dialog", () => {
  it("opened on a stored lwip stack and saved unchanged keeps lwip, then re-runs the enhancement", async () => {
    const { stub } = mount(<TunDialog open onClose={noop} />, {
      get_runtime_config: () => ({ tun: { stack: "lwip", device: "Meta", "auto-route": true, mtu: 9000 } }),
      patch_clash_config: () => null,
      enhance_profiles: () => ({ status: "valid" }),
    });
    await waitFor(() => expect(screen.getByText("gVisor")).toBeTruthy());
    await waitFor(() => expect((screen.getByPlaceholderText("Mihomo") as HTMLInputElement).value).toBe("Meta"));
    save();
    await waitFor(() => expect(stub.count("enhance_profiles")).toBe(1));
    expect(notices()).toContain("Settings Applied");
    expect((stub.calls.find((c) => c.command === "patch_clash_config")!.args.payload as any).tun.stack).toBe("lwip");
  });

  it("an excluded address without a prefix length is refused while auto route is on", async () => {
    const { stub } = mount(<TunDialog open onClose={noop} />, { get_runtime_config: () => ({ tun: { "route-exclude-address": ["10.0.0.0"] } }) });
    await waitFor(() => expect(screen.getByText("10.0.0.0")).toBeTruthy());
    save();
    await waitFor(() => expect(notices()).toContain("Invalid excluded address"));
    expect(stub.count("patch_clash_config")).toBe(0);
  });
});

describe("web UI dialog", () => {
  it("opens a built-in dashboard with the port and the encoded secret after #; another scheme is refused", async () => {
    const { stub } = mount(<WebUiDialog open onClose={noop} />, {
      get_clash_info: () => ({ server: "127.0.0.1:9090", secret: "a b" }),
      "plugin:opener|open_url": () => null,
    });
    await waitFor(() => expect(stub.count("get_clash_info")).toBeGreaterThan(0));
    fireEvent.click(within(screen.getAllByTestId("web-ui-entry")[0]).getByRole("button", { name: "Open" }));
    await waitFor(() => expect(stub.count("plugin:opener|open_url")).toBe(1));
    const url = stub.calls.find((c) => c.command === "plugin:opener|open_url")!.args.url as string;
    expect(url).toContain("#/setup?http=true&hostname=127.0.0.1&port=9090&secret=a%20b");
  });

  it("an entry of another scheme shows the open failure", async () => {
    mount(<WebUiDialog open onClose={noop} />, { get_zelto_config: () => ({ web_ui_list: ["file:///etc/passwd"] }) });
    fireEvent.click(await screen.findByRole("button", { name: "Open" }));
    await waitFor(() => expect(notices()[0]).toMatch(/^Failed to open the web UI: Only HTTP and HTTPS/));
  });
});

describe("system-proxy dialog", () => {
  it("an IPv6 host is stored in brackets and only changed keys are sent", async () => {
    let closed = false;
    const stored = { enable_system_proxy: true, proxy_host: "127.0.0.1", pac_file_content: "x", enable_proxy_guard: false };
    const { stub } = mount(<SysproxyDialog open onClose={() => (closed = true)} />, {
      get_zelto_config: () => stored,
      get_system_hostname: () => "desk",
      get_network_interfaces_info: () => [],
    });
    await waitFor(() => expect(input("proxy-host").value).toBe("127.0.0.1"));
    type("proxy-host", "::1");
    save();
    await waitFor(() => expect(stub.count("patch_zelto_config")).toBe(1));
    expect(closed).toBe(true);
    expect(stub.calls.find((c) => c.command === "patch_zelto_config")!.args.payload).toEqual({ proxy_host: "[::1]" });
  });

  it('guard "1x0" becomes 10; 0 is refused and keeps the dialog', async () => {
    let closed = false;
    mount(<SysproxyDialog open onClose={() => (closed = true)} />, { get_zelto_config: () => ({ enable_system_proxy: true }) });
    await waitFor(() => expect(input("guard-duration").disabled).toBe(false));
    type("guard-duration", "1x0");
    expect(input("guard-duration").value).toBe("10");
    type("guard-duration", "0");
    save();
    await waitFor(() => expect(notices()).toContain("The interval must be at least 1 second"));
    expect(closed).toBe(false);
  });
});

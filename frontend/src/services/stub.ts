// The command stub: a `ShellBridge` that answers commands from handlers in memory and records every
// call. Tests give their own handlers; development and the screenshot check use the defaults, which
// describe a running program with one profile.
import type { ShellBridge, UnlistenFn } from "@/services/ipc";
import type { IZelto } from "@/services/types";

export type StubHandler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export interface StubCall {
  command: string;
  args: Record<string, unknown>;
}

export interface CommandStub extends ShellBridge {
  calls: StubCall[];
  handlers: Map<string, StubHandler>;
  on(command: string, handler: StubHandler): CommandStub;
  emit(event: string, payload: unknown): void;
  count(command: string): number;
}

export function createCommandStub(handlers: Record<string, StubHandler> = {}): CommandStub {
  const map = new Map(Object.entries(handlers));
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const stub: CommandStub = {
    calls: [],
    handlers: map,
    async invoke(command, args) {
      stub.calls.push({ command, args });
      const h = map.get(command);
      if (!h) throw { code: "COMMAND_NOT_FOUND", detail: `command ${command} not found` };
      return await h(args);
    },
    listen(event, handler): UnlistenFn {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)?.delete(handler);
    },
    on(command, handler) {
      map.set(command, handler);
      return stub;
    },
    emit(event, payload) {
      listeners.get(event)?.forEach((h) => h(payload));
    },
    count(command) {
      return stub.calls.filter((c) => c.command === command).length;
    },
  };
  return stub;
}

export const STUB_ZELTO: IZelto = {
  language: "en",
  theme_mode: "light",
  collapse_navbar: false,
  menu_icon: "monochrome",
  menu_order: [],
  notice_position: "top-right",
  traffic_graph: true,
  enable_memory_usage: true,
  enable_system_proxy: false,
  proxy_auto_config: false,
  zelto_mixed_port: 7897,
  theme_setting: {},
};

/** A program at rest: the core runs as Sidecar, one profile, no pending failures. */
export function createDefaultStub(overrides: Record<string, StubHandler> = {}): CommandStub {
  let zelto: IZelto = { ...STUB_ZELTO };
  const ok = () => null;
  return createCommandStub({
    get_zelto_config: () => zelto,
    patch_zelto_config: ({ payload }) => {
      zelto = { ...zelto, ...(payload as IZelto) };
      return null;
    },
    get_profiles: () => ({
      current: "Rk1Tn4x0",
      items: [{ uid: "Rk1Tn4x0", type: "remote", name: "TOLVANEVPN", url: "https://127.0.0.1/sub", updated: 0 }],
    }),
    patch_profiles_config: () => ({ status: "valid" }),
    get_runtime_state: () => ({
      mode: "Sidecar",
      service: "unavailable",
      serviceUnavailableReason: null,
      pendingAction: null,
      sidecarAllowed: true,
      isAdmin: false,
      opInFlight: false,
      serviceUsable: false,
      tunCapable: false,
      serviceNeedsAttention: false,
    }),
    get_pending_failures: () => [],
    get_sidecar_failure: () => ({ revision: 0, detail: null }),
    get_proxy_view: () => ({ schemaVersion: 1, groups: [], proxies: {} }),
    get_clash_info: () => ({ mixed_port: 7897, socks_port: 7898, port: 7899, server: "127.0.0.1:9097", secret: "" }),
    get_runtime_config: () => ({ "mixed-port": 7897, mode: "rule" }),
    get_clash_mode: () => "rule",
    get_sys_proxy: () => ({ enable: false, server: "", bypass: "" }),
    get_auto_proxy: () => ({ enable: false, url: "" }),
    get_embedded_server_port: () => 33331,
    get_app_uptime: () => 1000,
    "plugin:mihomo|get_base_config": () => ({ mixedPort: 7897, mode: "rule" }),
    "plugin:mihomo|get_rules": () => ({ rules: [] }),
    "plugin:mihomo|get_rule_providers": () => ({ providers: {} }),
    "plugin:mihomo|get_version": () => ({ version: "v1.19.0", meta: true }),
    "plugin:mihomo|ws_traffic": () => 1,
    "plugin:mihomo|ws_memory": () => 2,
    "plugin:mihomo|ws_disconnect": ok,
    "plugin:mihomo|clear_all_ws_connections": ok,
    "plugin:updater|check": () => null,
    "plugin:window|is_decorated": () => false,
    "plugin:window|is_maximized": () => false,
    "plugin:window|is_minimized": () => false,
    "plugin:window|is_visible": () => true,
    "plugin:window|set_minimizable": ok,
    "plugin:window|set_theme": ok,
    "plugin:window|theme": () => "light",
    "plugin:window|minimize": ok,
    "plugin:window|maximize": ok,
    "plugin:window|unmaximize": ok,
    "plugin:window|close": ok,
    "plugin:window|set_decorations": ok,
    "plugin:window|is_fullscreen": () => false,
    "plugin:window|set_fullscreen": ok,
    ...overrides,
  });
}

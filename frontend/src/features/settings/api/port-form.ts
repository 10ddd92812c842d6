// The ports dialog's form: the mixed port and the four listeners, filled from the settings and
// the controller information, checked before `save_proxy_ports` is sent. Every port must be a
// port even when its listener is off (the back end stores it either way); only the ports that
// will really be listened on must differ.
import type { ClashInfo, IZelto } from "@/services/types";

export interface ToggleablePort {
  enabled: boolean;
  port: number;
}

export interface ProxyPortSettings {
  mixedPort: number;
  socks: ToggleablePort;
  http: ToggleablePort;
  redir: ToggleablePort;
  tproxy: ToggleablePort;
}

export type PortListener = "socks" | "http" | "redir" | "tproxy";
export const SHOWN_LISTENERS: PortListener[] = ["socks", "http"];

export function portFormFrom(zelto: IZelto | undefined, info: ClashInfo | undefined): ProxyPortSettings {
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
  return {
    mixedPort: num(zelto?.zelto_mixed_port) ?? num(info?.mixed_port) ?? 7897,
    socks: { enabled: zelto?.zelto_socks_enabled === true, port: num(zelto?.zelto_socks_port) ?? 7898 },
    http: { enabled: zelto?.zelto_http_enabled === true, port: num(zelto?.zelto_port) ?? 7899 },
    redir: { enabled: false, port: 7895 },
    tproxy: { enabled: false, port: 7896 },
  };
}

const isPort = (n: number) => Number.isInteger(n) && n >= 1 && n <= 65535;

/** The catalogue key of the first problem of the form, or null when it may be saved. */
export function checkPortForm(form: ProxyPortSettings): string | null {
  const listeners = [form.socks, form.http, form.redir, form.tproxy];
  if (!isPort(form.mixedPort) || listeners.some((l) => !isPort(l.port)))
    return "settings.modals.clashPort.messages.invalidPort";
  const used = [form.mixedPort, ...listeners.filter((l) => l.enabled).map((l) => l.port)];
  if (new Set(used).size !== used.length) return "settings.modals.clashPort.messages.duplicatePort";
  return null;
}

/** What the port field keeps of a typed text: its digits, at most five, as a number (empty is 0). */
export function portFieldValue(text: string): number {
  const digits = text.replace(/\D/g, "").slice(0, 5);
  return digits === "" ? 0 : Number(digits);
}

/** A port from 1025 to 65535, each equally likely; `random` is in [0, 1). */
export const randomPort = (random: () => number = Math.random) => 1025 + Math.floor(random() * (65535 - 1025 + 1));

// The TUN dialog's form over the runtime configuration's "tun" mapping: defaults for absent keys,
// the route-exclude check while auto route is on, and the "tun" value a save sends. The stack is
// kept as stored ("lwip" stays "lwip" when the form is saved unchanged).
import { isCidr } from "@/features/settings/api/address-checks";

export const TUN_STACKS = [
  ["System", "system"],
  ["gVisor", "gvisor"],
  ["Mixed", "mixed"],
  ["Mips", "mips"],
] as const;

export interface TunForm {
  stack: string;
  device: string;
  autoRoute: boolean;
  routeExclude: string;
  autoDetectInterface: boolean;
  dnsHijack: string;
  strictRoute: boolean;
  mtu: string;
}

export const DEFAULT_TUN_FORM: TunForm = {
  stack: "mips",
  device: "Mihomo",
  autoRoute: true,
  routeExclude: "",
  autoDetectInterface: true,
  dnsHijack: "any:53",
  strictRoute: false,
  mtu: "1500",
};

export function tunFormFrom(runtime: Record<string, unknown> | undefined): TunForm {
  const tun = (runtime?.tun ?? {}) as Record<string, unknown>;
  const d = DEFAULT_TUN_FORM;
  const bool = (v: unknown, def: boolean) => (typeof v === "boolean" ? v : def);
  const text = (v: unknown, def: string) => (typeof v === "string" ? v : def);
  const list = (v: unknown, def: string, sep: string) => (Array.isArray(v) ? v.join(sep) : def);
  return {
    stack: text(tun.stack, d.stack),
    device: text(tun.device, d.device),
    autoRoute: bool(tun["auto-route"], d.autoRoute),
    routeExclude: list(tun["route-exclude-address"], d.routeExclude, ","),
    autoDetectInterface: bool(tun["auto-detect-interface"], d.autoDetectInterface),
    dnsHijack: list(tun["dns-hijack"], d.dnsHijack, ","),
    strictRoute: bool(tun["strict-route"], d.strictRoute),
    mtu: typeof tun.mtu === "number" ? String(tun.mtu) : d.mtu,
  };
}

/** The entries of a list text: split at commas, semicolons and line breaks, trimmed, no blanks. */
export const listEntries = (text: string) => text.split(/[,;\r\n]/).map((s) => s.trim()).filter((s) => s !== "");

/** Whether the route-exclude list is refused: auto route on and an entry that is no CIDR block. */
export const routeExcludeInvalid = (f: TunForm) => f.autoRoute && listEntries(f.routeExclude).some((e) => !isCidr(e));

export function tunValue(f: TunForm): Record<string, unknown> {
  const mtu = Number(f.mtu);
  return {
    stack: f.stack,
    device: f.device === "" ? "Mihomo" : f.device,
    "auto-route": f.autoRoute,
    "route-exclude-address": listEntries(f.routeExclude),
    "auto-detect-interface": f.autoDetectInterface,
    "dns-hijack": f.dnsHijack === "" ? [] : f.dnsHijack.split(","),
    "strict-route": f.strictRoute,
    mtu: f.mtu.trim() === "" || !Number.isFinite(mtu) ? 1500 : mtu,
  };
}

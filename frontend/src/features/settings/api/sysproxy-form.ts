// The system-proxy dialog's form: filled from the settings, checked on save, and turned into a
// patch of only the keys that changed. The stored PAC script keeps "%mixed-port%": the embedded
// server fills in the live port each time it serves the script, so a port changed later still
// reaches the OS. Only the host is written in.
import type { IZelto } from "@/services/types";
import {
  DEFAULT_BYPASS, LOOPBACK_NAME, LOOPBACK_V4, isProxyHost, isValidBypass, storedProxyHost,
} from "@/features/settings/api/address-checks";

export const DEFAULT_PAC =
  'function FindProxyForURL(url, host) {\n  return "PROXY %proxy_host%:%mixed-port%; SOCKS5 %proxy_host%:%mixed-port%; DIRECT;";\n}\n';

export interface SysproxyForm {
  enable: boolean;
  pac: boolean;
  pacContent: string;
  host: string;
  guard: boolean;
  guardDuration: number;
  useDefaultBypass: boolean;
  bypass: string;
  bypassCheck: boolean;
}

export function sysproxyFormFrom(z: IZelto | undefined): SysproxyForm {
  return {
    enable: z?.enable_system_proxy === true,
    pac: z?.proxy_auto_config === true,
    pacContent: typeof z?.pac_file_content === "string" ? z.pac_file_content : DEFAULT_PAC,
    host: typeof z?.proxy_host === "string" ? z.proxy_host : LOOPBACK_V4,
    guard: z?.enable_proxy_guard === true,
    guardDuration: typeof z?.proxy_guard_duration === "number" ? z.proxy_guard_duration : 10,
    useDefaultBypass: z?.use_default_bypass !== false,
    bypass: typeof z?.system_proxy_bypass === "string" ? z.system_proxy_bypass : "",
    bypassCheck: z?.enable_bypass_check !== false,
  };
}

/** Whether the bypass text is checked at all: check on, fixed proxy, own list, something typed. */
export const bypassChecked = (f: SysproxyForm) => f.bypassCheck && !f.pac && !f.useDefaultBypass && f.bypass !== "";

/** The catalogue key of the form's first problem on save, or null. */
export function checkSysproxyForm(f: SysproxyForm): string | null {
  if (!(f.guardDuration >= 1)) return "settings.modals.sysproxy.messages.durationTooShort";
  if (bypassChecked(f) && !isValidBypass(f.bypass)) return "settings.modals.sysproxy.messages.invalidBypass";
  if (!isProxyHost(f.host || LOOPBACK_V4)) return "settings.modals.sysproxy.messages.invalidProxyHost";
  return null;
}

/** The guard field keeps only digits ("1x0" is 10); an empty field is 0. */
export const guardFieldValue = (text: string) => Number(text.replace(/\D/g, "") || "0");

/** The settings patch of a saved form: only what differs from the stored record. */
export function sysproxyPatch(f: SysproxyForm, stored: IZelto | undefined): Partial<IZelto> {
  const before = sysproxyFormFrom(stored);
  const patch: Partial<IZelto> = {};
  if (f.guard !== before.guard) patch.enable_proxy_guard = f.guard;
  if (f.bypassCheck !== before.bypassCheck) patch.enable_bypass_check = f.bypassCheck;
  if (f.guardDuration !== before.guardDuration) patch.proxy_guard_duration = f.guardDuration;
  if (f.bypass !== before.bypass) patch.system_proxy_bypass = f.bypass;
  if (f.pac !== before.pac) patch.proxy_auto_config = f.pac;
  if (f.useDefaultBypass !== before.useDefaultBypass) patch.use_default_bypass = f.useDefaultBypass;
  const host = storedProxyHost(f.host || LOOPBACK_V4);
  const pac = f.pacContent.replaceAll("%proxy_host%", host);
  if (pac !== stored?.pac_file_content) patch.pac_file_content = pac;
  if (host !== stored?.proxy_host) patch.proxy_host = host;
  return patch;
}

/** The host suggestions: loopback forms, the machine's name, then every interface address. */
export function hostSuggestions(hostname: string | null, interfaces: unknown[] | null): string[] {
  const out = [LOOPBACK_V4, LOOPBACK_NAME];
  if (hostname && hostname !== LOOPBACK_V4 && hostname !== LOOPBACK_NAME) out.push(`${hostname}.local`);
  for (const nic of interfaces ?? []) {
    const addrs = (nic as { addr?: unknown[] })?.addr ?? [];
    for (const a of addrs) {
      const v = a as { V4?: { ip?: string }; V6?: { ip?: string } };
      for (const ip of [v?.V4?.ip, v?.V6?.ip]) if (ip && !out.includes(ip)) out.push(ip);
    }
  }
  return [...new Set(out)];
}

export { DEFAULT_BYPASS };

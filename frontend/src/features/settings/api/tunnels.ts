// The tunnels dialog's add form: the checks of its four fields, the entry it makes and the member
// binding that keeps a chosen proxy apart from others of the same name in a group.
import type { ProxyGroup, ProxyMember } from "@/features/proxies";
import { isHost, isLocalListenAddress, isPortText, joinHostPort } from "@/features/settings/api/address-checks";

export type TunnelProtocol = "tcp" | "udp" | "tcp+udp";

export interface TunnelEntry {
  network: string[];
  address: string;
  target: string;
  proxy?: string;
}

export interface TunnelForm {
  protocol: TunnelProtocol;
  localAddr: string;
  localPort: string;
  targetAddr: string;
  targetPort: string;
}

export const EMPTY_TUNNEL_FORM: TunnelForm = { protocol: "tcp+udp", localAddr: "", localPort: "", targetAddr: "", targetPort: "" };

const MESSAGES = "settings.sections.clash.form.fields.tunnels.messages.";

/** The catalogue key of the form's first problem, or null. */
export function checkTunnelForm(form: TunnelForm): string | null {
  const f = { ...form, localAddr: form.localAddr.trim(), localPort: form.localPort.trim(), targetAddr: form.targetAddr.trim(), targetPort: form.targetPort.trim() };
  if (!f.localAddr || !f.localPort || !f.targetAddr || !f.targetPort) return `${MESSAGES}incomplete`;
  if (!isLocalListenAddress(f.localAddr)) return `${MESSAGES}invalidLocalAddr`;
  if (!isPortText(f.localPort)) return `${MESSAGES}invalidLocalPort`;
  if (!isHost(f.targetAddr)) return `${MESSAGES}invalidTargetAddr`;
  if (!isPortText(f.targetPort)) return `${MESSAGES}invalidTargetPort`;
  return null;
}

export function tunnelEntry(form: TunnelForm, proxy?: string): TunnelEntry {
  const entry: TunnelEntry = {
    network: form.protocol === "tcp+udp" ? ["tcp", "udp"] : [form.protocol],
    address: joinHostPort(form.localAddr.trim(), form.localPort.trim()),
    target: joinHostPort(form.targetAddr.trim(), form.targetPort.trim()),
  };
  if (proxy) entry.proxy = proxy;
  return entry;
}

/** A chosen member: its kind, name, source and how many earlier members share all three. */
export interface MemberBinding {
  kind: string;
  name: string;
  source: string;
  occurrence: number;
}

const sourceOf = (m: ProxyMember) => {
  const s = m.record?.source;
  if (!s) return m.kind === "group" ? "group" : "";
  return s.kind === "provider" ? `provider:${s.providerName}` : "core";
};

export function bindingOf(members: readonly ProxyMember[], index: number): MemberBinding {
  const m = members[index];
  const source = sourceOf(m);
  let occurrence = 0;
  for (let i = 0; i < index; i++)
    if (members[i].kind === m.kind && members[i].name === m.name && sourceOf(members[i]) === source) occurrence++;
  return { kind: m.kind, name: m.name, source, occurrence };
}

/** The index of the member a binding names among a group's current members, or -1. */
export function findBinding(members: readonly ProxyMember[], binding: MemberBinding): number {
  let seen = 0;
  for (let i = 0; i < members.length; i++) {
    const m = members[i];
    if (m.kind !== binding.kind || m.name !== binding.name || sourceOf(m) !== binding.source) continue;
    if (seen === binding.occurrence) return m.kind === "unresolved" ? -1 : i;
    seen++;
  }
  return -1;
}

/** A group's members as the proxy view resolves them; one the view cannot find is unresolved. */
export function groupMembers(group: ProxyGroup | undefined, resolve: (ref: ProxyGroup["members"][number]) => ProxyMember): ProxyMember[] {
  if (!group) return [];
  return group.members.map((ref) => {
    try {
      return resolve(ref);
    } catch (e) {
      return { kind: "unresolved", name: ref.name, reason: String(e) } as ProxyMember;
    }
  });
}

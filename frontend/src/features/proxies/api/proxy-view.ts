// The proxy view as the proxies page and the delay tests read it: groups, records by id and the
// member references between them.
export interface DelayHistory {
  time: string;
  delay: number;
}

export interface DelayExtra {
  [url: string]: { history?: DelayHistory[] } | undefined;
}

export type ProxySource = { kind: "core"; proxyName: string } | { kind: "provider"; providerName: string; proxyName: string };

export interface ProxyRecord {
  recordId: string;
  name: string;
  type: string;
  source: ProxySource;
  history?: DelayHistory[];
  extra?: DelayExtra;
  udp?: boolean;
  xudp?: boolean;
  tfo?: boolean;
  mptcp?: boolean;
  smux?: boolean;
}

export type MemberRef =
  | { kind: "node"; name: string; recordId: string }
  | { kind: "group"; name: string }
  | { kind: "unresolved"; name: string; reason?: string };

export interface ProxyGroup {
  name: string;
  type: string;
  now?: string;
  fixed?: string;
  hidden?: boolean;
  testUrl?: string;
  icon?: string;
  members: MemberRef[];
  history?: DelayHistory[];
  extra?: DelayExtra;
}

// A member resolved against the view; `record` or `group` is set for a resolved one.
export interface ProxyMember {
  kind: MemberRef["kind"];
  name: string;
  record?: ProxyRecord;
  group?: ProxyGroup;
  reason?: string;
}

export interface ProxyViewData {
  schemaVersion: number;
  groups: ProxyGroup[];
  global: ProxyGroup | null;
  direct: string | null;
  records: Record<string, ProxyRecord>;
  providers?: unknown[];
  providerState?: string;
}

export function resolveMember(view: ProxyViewData, ref: MemberRef): ProxyMember {
  if (ref.kind === "node") {
    const record = view.records[ref.recordId];
    if (!record) throw new Error(`Proxy view record not found: ${ref.recordId}`);
    return { kind: "node", name: ref.name, record };
  }
  if (ref.kind === "group") {
    const group = view.global?.name === ref.name ? view.global : view.groups.find((g) => g.name === ref.name);
    if (!group) throw new Error(`Proxy view group not found: ${ref.name}`);
    return { kind: "group", name: ref.name, group };
  }
  return { kind: "unresolved", name: ref.name, reason: ref.reason };
}

export const isResolved = (m: ProxyMember) => m.kind !== "unresolved";

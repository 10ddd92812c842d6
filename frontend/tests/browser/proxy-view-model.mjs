// What the back end's proxy view and controller commands answer, built from the stand-in core's own
// REST answers, for the browser check whose model back end reaches states the program does not give.
const GROUP_TYPES = new Set(["Selector", "URLTest", "Fallback", "LoadBalance", "Relay"]);

export async function proxyView(core) {
  const { proxies } = await core("GET", "/proxies");
  const { providers } = await core("GET", "/providers/proxies");
  const records = {};
  const byName = new Map();
  const add = (p, source) => {
    const recordId = source.kind === "core" ? `core:${p.name}` : `provider:${source.providerName}:${p.name}`;
    records[recordId] = {
      recordId, name: p.name, type: p.type, source, history: p.history ?? [], extra: p.extra ?? {},
      udp: !!p.udp, xudp: !!p.xudp, tfo: !!p.tfo, mptcp: !!p.mptcp, smux: !!p.smux,
    };
    if (!byName.has(p.name)) byName.set(p.name, recordId);
  };
  for (const p of Object.values(proxies)) if (!GROUP_TYPES.has(p.type)) add(p, { kind: "core", proxyName: p.name });
  const providerList = [];
  for (const [name, prov] of Object.entries(providers)) {
    if (prov.vehicleType === "Compatible") continue;
    const ids = [];
    for (const p of prov.proxies ?? []) {
      add(p, { kind: "provider", providerName: name, proxyName: p.name });
      ids.push(`provider:${name}:${p.name}`);
    }
    providerList.push({ name, proxyRecordIds: ids, vehicleType: prov.vehicleType, updatedAt: prov.updatedAt, subscriptionInfo: prov.subscriptionInfo });
  }
  const group = (p) => ({
    name: p.name, type: p.type, now: p.now ?? "", fixed: p.fixed ?? "", hidden: !!p.hidden, testUrl: p.testUrl, icon: p.icon ?? "",
    history: p.history ?? [], extra: p.extra ?? {},
    members: (p.all ?? []).map((m) =>
      GROUP_TYPES.has(proxies[m]?.type) ? { kind: "group", name: m }
        : byName.has(m) ? { kind: "node", name: m, recordId: byName.get(m) } : { kind: "unresolved", name: m, reason: "missing" }),
  });
  const globalRaw = proxies.GLOBAL;
  const order = (globalRaw?.all ?? []).filter((n) => n !== "GLOBAL" && GROUP_TYPES.has(proxies[n]?.type));
  return {
    schemaVersion: 1,
    groups: order.map((n) => group(proxies[n])),
    global: globalRaw ? group(globalRaw) : null,
    direct: byName.get("DIRECT") ?? null,
    records,
    providers: providerList,
    providerState: "ready",
  };
}

const q = (o) => new URLSearchParams(Object.fromEntries(Object.entries(o).map(([k, v]) => [k, String(v)]))).toString();
const seg = encodeURIComponent;

// The controller commands ("plugin:mihomo|NAME") the pages call, answered through the stand-in.
export function controllerCommands(core) {
  const delay = async (path) => {
    try {
      return await core("GET", path);
    } catch (e) {
      if (e?.detail === "Timeout") return { delay: 0 };
      throw e;
    }
  };
  return {
    get_base_config: () => core("GET", "/configs"),
    get_connections: () => core("GET", "/connections"),
    close_connection: ({ connectionId }) => core("DELETE", `/connections/${seg(connectionId)}`),
    close_all_connections: () => core("DELETE", "/connections"),
    select_node_for_group: ({ groupName, node }) => core("PUT", `/proxies/${seg(groupName)}`, { name: node }),
    unfixed_proxy: ({ groupName }) => core("DELETE", `/proxies/${seg(groupName)}`),
    delay_proxy_by_name: ({ proxyName, testUrl, timeout }) => delay(`/proxies/${seg(proxyName)}/delay?${q({ url: testUrl, timeout })}`),
    healthcheck_node_in_provider: ({ providerName, proxyName, testUrl, timeout }) =>
      delay(`/providers/proxies/${seg(providerName)}/${seg(proxyName)}/healthcheck?${q({ url: testUrl, timeout })}`),
    update_proxy_provider: ({ providerName }) => core("PUT", `/providers/proxies/${seg(providerName)}`),
    update_rule_provider: ({ providerName }) => core("PUT", `/providers/rules/${seg(providerName)}`),
    get_rules: () => core("GET", "/rules"),
    get_rule_providers: () => core("GET", "/providers/rules"),
  };
}

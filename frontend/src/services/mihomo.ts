// The front-end side of the core controller plugin: plain calls of "plugin:mihomo|<command>".
import { Channel, invoke } from "@/services/ipc";

const call = <T = void>(command: string, args: Record<string, unknown> = {}) => invoke<T>(`plugin:mihomo|${command}`, args);

export interface MihomoVersion {
  version?: string;
  meta?: boolean;
}

export const getVersion = () => call<MihomoVersion>("get_version");
export const versionText = (v: MihomoVersion | null | undefined) =>
  v?.version ? (v.meta ? `${v.version} Mihomo` : v.version) : "-";
export const getConnections = () => call<{ connections: unknown[]; downloadTotal: number; uploadTotal: number }>("get_connections");
export const closeAllConnections = () => call("close_all_connections");
export const closeConnection = (connectionId: string) => call("close_connection", { connectionId });
export const updateProxyProvider = (providerName: string) => call("update_proxy_provider", { providerName });
export const healthcheckNodeInProvider = (providerName: string, proxyName: string, testUrl: string, timeout: number) =>
  call<unknown>("healthcheck_node_in_provider", { providerName, proxyName, testUrl, timeout });
export const selectNodeForGroup = (groupName: string, node: string) => call("select_node_for_group", { groupName, node });
export const unfixedProxy = (groupName: string) => call("unfixed_proxy", { groupName });
export const delayProxyByName = (proxyName: string, testUrl: string, timeout: number) =>
  call<unknown>("delay_proxy_by_name", { proxyName, testUrl, timeout });
export const getRules = () => call<{ rules: unknown[] }>("get_rules");
export const getRuleProviders = () => call<{ providers: Record<string, unknown> }>("get_rule_providers");
export const updateRuleProvider = (providerName: string) => call("update_rule_provider", { providerName });
export const getBaseConfig = () => call<Record<string, unknown>>("get_base_config");
export const updateGeo = () => call("update_geo");
export const clearAllWsConnections = () => call("clear_all_ws_connections");
// A stream's messages arrive on a progress channel; the caller may pass its own, to close it later.
type OnMessage = ((m: unknown) => void) | Channel<unknown>;
const stream = (command: string, onMessage: OnMessage, extra: Record<string, unknown> = {}) =>
  call<StreamId>(command, { ...extra, onMessage: onMessage instanceof Channel ? onMessage : new Channel(onMessage) });
/** What a stream command answers: the stream's identifier. */
export type StreamId = string | number;
export const wsTraffic = (onMessage: OnMessage) => stream("ws_traffic", onMessage);
export const wsMemory = (onMessage: OnMessage) => stream("ws_memory", onMessage);
export const wsConnections = (onMessage: OnMessage) => stream("ws_connections", onMessage);
export const wsConnectionsCount = (onMessage: OnMessage) => stream("ws_connections_count", onMessage);
export const wsLogs = (level: string, onMessage: OnMessage) => stream("ws_logs", onMessage, { level });
export const wsDisconnect = (id: StreamId) => call("ws_disconnect", { id, forceTimeout: 1000 });

// The proxies feature as other folders use it: the delay tests and the proxy switch are shared with
// the home page's current-proxy card, and the page itself is loaded on first use.
export { DelayManager, delayManager, BUILTIN_TEST_URL, type DelayUpdate, type GroupDelays } from "@/features/proxies/api/delay-manager";
export {
  compareDelay, delayClass, formatDelay, formatDelayColor, isValidTestUrl, DEFAULT_DELAY_TIMEOUT, DELAY_ERROR, DELAY_TESTING,
} from "@/features/proxies/api/delay-rules";
export { ProxySelection, type ProxySelectionOptions } from "@/features/proxies/api/proxy-selection";
export { resolveMember, isResolved, type ProxyMember, type ProxyViewData, type ProxyGroup, type ProxyRecord, type MemberRef } from "@/features/proxies/api/proxy-view";
// The page is loaded on first use: the delay manager and the selection above are needed without it.
export const loadProxiesPage = () => import("@/features/proxies/components/ProxiesPage").then((m) => m.ProxiesPage);

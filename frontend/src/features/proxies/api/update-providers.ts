// Updating proxy providers: one, or all one after the other (the shared provider update rules).
import * as mihomo from "@/services/mihomo";
import { providerUpdates } from "@/services/provider-updates";

const proxies = providerUpdates({
  update: (name) => mihomo.updateProxyProvider(name),
  idPrefix: "update-proxy-provider-",
  notices: "proxies.feedback.notifications.provider",
});

export const updateProxyProvider = proxies.updateProvider;
export const updateAllProxyProviders = proxies.updateAllProviders;

export interface ProxyProviderInfo {
  name: string;
  proxyRecordIds?: string[];
  vehicleType?: string;
  updatedAt?: string;
  subscriptionInfo?: { upload?: number; download?: number; total?: number; expire?: number };
}

// The share of a subscription used, as the progress bar shows it; null when there is no total.
export function usedPercent(info: ProxyProviderInfo["subscriptionInfo"]): number | null {
  const total = info?.total ?? 0;
  if (!info || !total) return null;
  const used = (info.upload ?? 0) + (info.download ?? 0);
  return Math.min(Math.round((used * 100) / total) + 1, 100);
}

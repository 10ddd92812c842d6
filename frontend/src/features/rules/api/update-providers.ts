// Updating rule providers: one, or all one after the other (the shared provider update rules).
import * as mihomo from "@/services/mihomo";
import { providerUpdates, type ProviderUpdateHooks } from "@/services/provider-updates";

export type { ProviderUpdateHooks };

const rules = providerUpdates({
  update: (name) => mihomo.updateRuleProvider(name),
  idPrefix: "update-rule-provider-",
  notices: "rules.feedback.notifications.provider",
});

export const updateRuleProvider = rules.updateProvider;
export const updateAllRuleProviders = rules.updateAllProviders;

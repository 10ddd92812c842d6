// Updating rule providers: one, or all one after the other. A failed provider does not stop the
// others, and the all-updated notice only shows when every update succeeded; each failure is shown
// with its provider's name.
import * as cmds from "@/services/cmds";
import * as mihomo from "@/services/mihomo";
import { runMutation } from "@/services/mutation";
import { errorText, showNotice } from "@/services/notice";

export interface ProviderUpdateHooks {
  refresh: () => Promise<unknown>;
  mark: (name: string, updating: boolean) => void;
}

const syncProviders = () =>
  void runMutation(() => cmds.syncRuntimeProviders(), { id: "sync-runtime-providers", errorNotice: false }).catch(
    (e) => console.warn("provider cache sync failed", e),
  );

const updateOne = (name: string) =>
  runMutation(() => mihomo.updateRuleProvider(name), { id: `update-rule-provider-${name}`, errorNotice: false });

export async function updateRuleProvider(name: string, hooks: ProviderUpdateHooks) {
  hooks.mark(name, true);
  try {
    await updateOne(name);
    await hooks.refresh();
    syncProviders();
    showNotice.success("rules.feedback.notifications.provider.updateSuccess", { name });
  } catch (error) {
    showNotice.error("rules.feedback.notifications.provider.updateFailed", { name, message: errorText(error) });
  } finally {
    hooks.mark(name, false);
  }
}

export async function updateAllRuleProviders(names: string[], hooks: ProviderUpdateHooks) {
  if (names.length === 0) {
    showNotice.info("rules.feedback.notifications.provider.none");
    return;
  }
  for (const n of names) hooks.mark(n, true);
  const failures: { name: string; message: string }[] = [];
  try {
    for (const name of names) {
      try {
        await updateOne(name);
        hooks.mark(name, false);
      } catch (error) {
        failures.push({ name, message: errorText(error) });
      }
    }
    await hooks.refresh();
    syncProviders();
    if (failures.length === 0) showNotice.success("rules.feedback.notifications.provider.allUpdated");
    for (const f of failures) showNotice.error("rules.feedback.notifications.provider.updateFailed", f);
  } catch (error) {
    showNotice.error("rules.feedback.notifications.provider.genericError", { message: errorText(error) });
  } finally {
    for (const n of names) hooks.mark(n, false);
  }
}

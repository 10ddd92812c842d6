// Updating the core's providers (proxy providers and rule providers alike): one, or all one after
// the other. A failed provider does not stop the others; at the end each failure is shown with its
// provider's name and the all-updated notice only when every update succeeded.
import * as cmds from "@/services/cmds";
import { runMutation } from "@/services/mutation";
import { errorText, showNotice } from "@/services/notice";

export interface ProviderUpdateHooks {
  refresh: () => Promise<unknown>;
  mark: (name: string, updating: boolean) => void;
}

export interface ProviderKind {
  update: (name: string) => Promise<unknown>;
  // Mutation ids are this prefix followed by the provider's name.
  idPrefix: string;
  // Notice keys: `${notices}.updateSuccess`, `.updateFailed`, `.allUpdated`, `.none`, `.genericError`.
  notices: string;
}

const syncProviders = () =>
  void runMutation(() => cmds.syncRuntimeProviders(), { id: "sync-runtime-providers", errorNotice: false }).catch(
    (e) => console.warn("provider cache sync failed", e),
  );

export function providerUpdates(kind: ProviderKind) {
  const updateOne = (name: string) => runMutation(() => kind.update(name), { id: `${kind.idPrefix}${name}`, errorNotice: false });

  async function updateProvider(name: string, hooks: ProviderUpdateHooks) {
    hooks.mark(name, true);
    try {
      await updateOne(name);
      await hooks.refresh();
      syncProviders();
      showNotice.success(`${kind.notices}.updateSuccess`, { name });
    } catch (error) {
      showNotice.error(`${kind.notices}.updateFailed`, { name, message: errorText(error) });
    } finally {
      hooks.mark(name, false);
    }
  }

  async function updateAllProviders(names: string[], hooks: ProviderUpdateHooks) {
    if (names.length === 0) {
      showNotice.info(`${kind.notices}.none`);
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
          console.warn(`updating provider ${name} failed`, error);
          failures.push({ name, message: errorText(error) });
        }
      }
      await hooks.refresh();
      syncProviders();
      if (failures.length === 0) showNotice.success(`${kind.notices}.allUpdated`);
      for (const f of failures) showNotice.error(`${kind.notices}.updateFailed`, f);
    } catch (error) {
      showNotice.error(`${kind.notices}.genericError`, { message: errorText(error) });
    } finally {
      for (const n of names) hooks.mark(n, false);
    }
  }

  return { updateProvider, updateAllProviders };
}

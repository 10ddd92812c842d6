// `subscriptionImporter`: brings the signed-in account's subscription in as the profile
// "TOLVANEVPN" through the back end's profile commands. It first finds an address that answers with
// a subscription document (the service's own, else the second address with the token filled in),
// then imports it and makes it current, and only then deletes older "TOLVANEVPN" profiles: a failure
// on the way ends the import as failed and leaves the profile that was working in place.
import * as cmds from "@/services/cmds";
import { revalidateKeys } from "@/services/cache";
import { runMutation } from "@/services/mutation";
import type { IProfiles, PrfItem } from "@/services/types";
import { apiClient, isSecureAddress, rawGet, storedApiHost } from "@/features/account/api/api-client";
import { siteConfig } from "@/features/account/api/site-config";

export const SERVICE_PROFILE = "TOLVANEVPN";
export const SUB_CHECK_TIMEOUT_MS = 10_000;
export const IMPORT_OPTION = { update_interval: 1440, allow_auto_update: true };

export interface Subscribe {
  plan_id?: number;
  plan?: { name?: string };
  is_plan_try?: boolean | number;
  is_plan_expire?: boolean | number;
  is_plan_runout?: boolean | number;
  token?: string;
  [key: string]: unknown;
}

const serviceProfiles = (list: IProfiles | null | undefined): PrfItem[] =>
  (list?.items ?? []).filter((p) => p.name === SERVICE_PROFILE);

const mutate = <T>(id: string, task: () => Promise<T>) =>
  runMutation(task, { id, errorNotice: false, revalidate: [["getProfiles"]] });

async function checkSubUrl(url: string): Promise<boolean> {
  const answer = await rawGet(url, SUB_CHECK_TIMEOUT_MS);
  return !!answer?.ok && answer.body.includes("proxies");
}

/**
 * What a caller that reports the import step by step (the fault repair) is told, and the pause it
 * wants before each address check. Every member is optional.
 */
export interface ImportReport {
  pause?: () => Promise<void>;
  ownChecked?: (ok: boolean) => void;
  secondMissing?: () => void;
  secondChecked?: (ok: boolean) => void;
  noAddress?: () => void;
  deleted?: (uid: string) => void;
  activated?: (failure?: unknown) => void;
}

async function subscriptionAddress(token: string, host: string, report: ImportReport): Promise<string | null> {
  if (isSecureAddress(host)) {
    const own = `${host}/v2/sbs.php?tk=${token}`;
    console.log("[subscription] checking the service's address");
    await report.pause?.();
    const ok = await checkSubUrl(own);
    report.ownChecked?.(ok);
    if (ok) return own;
  }
  const second = await siteConfig.getCnSubUrl();
  if (!second || !isSecureAddress(second.split("{$token}").join("x"))) {
    report.secondMissing?.();
    return null;
  }
  const filled = second.split("{$token}").join(token);
  console.log("[subscription] checking the second address");
  await report.pause?.();
  const ok = await checkSubUrl(filled);
  report.secondChecked?.(ok);
  return ok ? filled : null;
}

async function importUserProfile(subscribe: Subscribe, host: string, report: ImportReport = {}): Promise<boolean> {
  const token = String(subscribe.token ?? "");
  const address = await subscriptionAddress(token, host, report);
  if (!address) {
    console.log("[subscription] no subscription address answers");
    report.noAddress?.();
    return false;
  }
  try {
    const before = serviceProfiles(await cmds.getProfiles());
    console.log("[subscription] importing");
    await mutate("import-profile", () => cmds.importProfile(address, IMPORT_OPTION));
    const after = await cmds.getProfiles();
    const known = new Set(before.map((p) => p.uid));
    const fresh = [...(after.items ?? [])].reverse().find((p) => p.url === address && !known.has(p.uid));
    if (!fresh?.uid) throw new Error("the imported profile is not in the list");
    const uid = fresh.uid;
    console.log("[subscription] naming and switching to", uid);
    await mutate(`patch-profile:${uid}`, () => cmds.patchProfile(uid, { name: SERVICE_PROFILE }));
    const { ok, value } = await mutate("patch-profiles-config", () => cmds.patchProfilesConfig({ current: uid }));
    if (!ok || (value && typeof value === "object" && value.status !== undefined && value.status !== "valid"))
      throw new Error(`switching to the imported profile was refused (${JSON.stringify(value)})`);
    for (const old of before) {
      if (!old.uid || old.uid === uid) continue;
      const oldUid = old.uid;
      console.log("[subscription] deleting the older profile", oldUid);
      await mutate(`delete-profile:${oldUid}`, () => cmds.deleteProfile(oldUid));
      report.deleted?.(oldUid);
    }
    report.activated?.();
    return true;
  } catch (e) {
    console.error("[subscription] the import failed:", e);
    report.activated?.(e);
    await revalidateKeys([["getProfiles"]]).catch(() => undefined);
    return false;
  }
}

export const subscriptionImporter = {
  checkSubUrl,
  importUserProfile,

  async isInit(): Promise<boolean> {
    return serviceProfiles(await cmds.getProfiles()).length > 0;
  },

  /** True when imported or nothing was due; false when no address worked or a step failed; undefined without an answer. */
  async initProfile(): Promise<boolean | undefined> {
    const answer = await apiClient.get<Subscribe>("user_getSubscribe");
    if (!answer || answer.status !== 200) return undefined;
    const sub = answer.data ?? {};
    if (!(Number(sub.plan_id) > 0) || sub.is_plan_expire) return true;
    const host = storedApiHost();
    if (!host) return false;
    return importUserProfile(sub, host);
  },

  async updateCurrentProfile(): Promise<void> {
    for (const p of serviceProfiles(await cmds.getProfiles())) {
      if (!p.uid) continue;
      const uid = p.uid;
      try {
        await mutate(`update-profile:${uid}`, () => cmds.updateProfile(uid, { with_proxy: p.option?.with_proxy }));
        console.log("[subscription] updated", uid);
      } catch (e) {
        console.error("[subscription] updating", uid, "failed:", e);
      }
    }
  },

  async deleteAllProfile(): Promise<void> {
    for (const p of serviceProfiles(await cmds.getProfiles())) {
      if (!p.uid) continue;
      const uid = p.uid;
      await mutate(`delete-profile:${uid}`, () => cmds.deleteProfile(uid));
    }
  },
};

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { setBridge } from "@/services/ipc";
import { accountStore } from "@/services/prefixed-store";
import { createCommandStub } from "@/services/stub";
import type { IProfiles, PrfItem } from "@/services/types";
import { IMPORT_OPTION, subscriptionImporter } from "@/features/account/api/subscription-importer";
import { stubFetch, type Reply, type Sent } from "./fetch-double";

const HOST = "https://api.example.test";
const SUB = { plan_id: 4, is_plan_expire: false, token: "TK1" };
const OWN = `${HOST}/v2/sbs.php?tk=TK1`;
const SECOND = "https://sub.example.test/sub/TK1";

/** The back end's profile commands over a list in memory; `refuse` makes one command fail. */
function profileModel(items: PrfItem[], current: string | null, refuse: string | null = null) {
  const state: IProfiles = { current, items: items.map((p) => ({ ...p })) };
  const order: string[] = [];
  let n = 0;
  const fail = (command: string) => {
    if (command === refuse) throw { code: "PROFILE_FAILED", detail: `${command} failed` };
  };
  const stub = createCommandStub({
    get_profiles: () => structuredClone(state),
    import_profile: ({ url, option }) => {
      fail("import_profile");
      order.push("import");
      state.items!.push({ uid: `new${++n}`, type: "remote", name: "Remote File", url: String(url), option: option as PrfItem["option"] });
    },
    patch_profile: ({ index, profile }) => {
      fail("patch_profile");
      order.push(`rename ${index}`);
      Object.assign(state.items!.find((p) => p.uid === index)!, profile);
    },
    patch_profiles_config: ({ profiles }) => {
      fail("patch_profiles_config");
      order.push(`switch ${(profiles as IProfiles).current}`);
      state.current = (profiles as IProfiles).current;
      return { status: "valid" };
    },
    delete_profile: ({ index }) => {
      fail("delete_profile");
      order.push(`delete ${index}`);
      state.items = state.items!.filter((p) => p.uid !== index);
      if (state.current === index) state.current = null;
    },
  });
  setBridge(stub);
  return { state, order, stub };
}

const OLD = [
  { uid: "old1", type: "remote", name: "TOLVANEVPN", url: `${HOST}/v2/sbs.php?tk=OLD` },
  { uid: "mine", type: "local", name: "Mine" },
  { uid: "old2", type: "remote", name: "TOLVANEVPN", url: `${HOST}/v2/sbs.php?tk=OLDER` },
];

function service(sub: Record<string, unknown> = SUB, subs: (req: Sent) => Reply = () => ({ body: "proxies:\n  - {name: a}" })) {
  return stubFetch((req) => (req.url.searchParams.get("_action") === "user_getSubscribe" ? { body: JSON.stringify({ status: 200, data: sub }) } : subs(req)));
}

beforeEach(() => {
  accountStore.set("api_host", HOST);
  accountStore.set("login_api_auth", "AUTH");
  window.__TOLVANE_ACCOUNT_SETTINGS__ = { cnSubUrl: "https://sub.example.test/sub/{$token}" };
  vi.spyOn(console, "log").mockImplementation(() => undefined);
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  vi.unstubAllGlobals();
  delete window.__TOLVANE_ACCOUNT_SETTINGS__;
});

describe("subscription import", () => {
  it("two older service profiles leave one, the new and current one, deleted only after the switch", async () => {
    const { state, order } = profileModel(OLD, "old1");
    const { sent } = service();
    expect(await subscriptionImporter.initProfile()).toBe(true);
    expect(order).toEqual(["import", "rename new1", "switch new1", "delete old1", "delete old2"]);
    const tolvane = state.items!.filter((p) => p.name === "TOLVANEVPN");
    expect(tolvane).toEqual([expect.objectContaining({ uid: "new1", url: OWN, option: IMPORT_OPTION })]);
    expect(state.current).toBe("new1");
    expect(state.items!.map((p) => p.uid)).toEqual(["mine", "new1"]);
    const check = sent.find((s) => s.url.pathname === "/v2/sbs.php")!;
    expect(check.headers.authorization).toBeUndefined();
    expect(sent.find((s) => s.url.searchParams.get("_action") === "user_getSubscribe")!.headers.authorization).toBe("AUTH");
  });

  it("takes the second address with the token when the service's own fails the check", async () => {
    const { state } = profileModel([], null);
    const { sent } = service(SUB, (req) => (req.url.host === "sub.example.test" ? { body: "proxies: []" } : { body: "<html>no</html>" }));
    expect(await subscriptionImporter.initProfile()).toBe(true);
    expect(state.items).toEqual([expect.objectContaining({ name: "TOLVANEVPN", url: SECOND })]);
    expect(sent.filter((s) => !s.url.pathname.startsWith("/v2/api") && !s.url.pathname.startsWith("/v2/config")).map((s) => s.url.href)).toEqual([OWN, SECOND]);
  });

  it("with neither address answering, or a plain-http second address, the list stays as it was", async () => {
    for (const cnSubUrl of ["https://sub.example.test/sub/{$token}", "http://sub.example.test/sub/{$token}", ""]) {
      window.__TOLVANE_ACCOUNT_SETTINGS__ = { cnSubUrl };
      const { state, order } = profileModel(OLD, "old1");
      const { sent } = service(SUB, () => ({ status: 404, body: "proxies" }));
      expect(await subscriptionImporter.initProfile()).toBe(false);
      expect(order).toEqual([]);
      expect(state.items!.map((p) => p.uid)).toEqual(["old1", "mine", "old2"]);
      expect(sent.some((s) => s.url.protocol === "http:")).toBe(false);
    }
  });

  it("a failing import, rename or switch answers false and keeps the working profile", async () => {
    for (const refuse of ["import_profile", "patch_profile", "patch_profiles_config"]) {
      const { state, order } = profileModel(OLD, "old1", refuse);
      service();
      expect([refuse, await subscriptionImporter.initProfile()]).toEqual([refuse, false]);
      expect(order.filter((o) => o.startsWith("delete"))).toEqual([]);
      expect(state.current).toBe("old1");
      expect(state.items!.some((p) => p.uid === "old1")).toBe(true);
    }
  });

  it("a switch the back end does not accept ends the import before anything is deleted", async () => {
    const { stub, state, order } = profileModel(OLD, "old1");
    stub.on("patch_profiles_config", () => ({ status: "invalid", detail: "bad" }));
    service();
    expect(await subscriptionImporter.initProfile()).toBe(false);
    expect(order).toEqual(["import", "rename new1"]);
    expect(state.current).toBe("old1");
  });

  it("an account without a valid plan imports nothing and answers true; no answer answers nothing", async () => {
    for (const sub of [{ ...SUB, plan_id: 0 }, { ...SUB, is_plan_expire: true }]) {
      const { order } = profileModel([], null);
      const { sent } = service(sub);
      expect(await subscriptionImporter.initProfile()).toBe(true);
      expect(order).toEqual([]);
      expect(sent).toHaveLength(1);
    }
    profileModel([], null);
    stubFetch(() => ({ status: 500 }));
    expect(await subscriptionImporter.initProfile()).toBeUndefined();
  });

  it("logout's deletion removes every service profile and leaves the others", async () => {
    const { state } = profileModel(OLD, "mine");
    await subscriptionImporter.deleteAllProfile();
    expect(state.items!.map((p) => p.uid)).toEqual(["mine"]);
  });
});

import { describe, expect, it, vi } from "vitest";

import { policyColour, ruleRows } from "@/features/rules/api/rule-rows";
import { updateAllRuleProviders } from "@/features/rules/api/update-providers";
import { setBridge } from "@/services/ipc";
import { getNotices } from "@/services/notice";

function bridge(failing: Set<string>) {
  const calls: [string, unknown][] = [];
  setBridge({
    invoke: async (command, args) => {
      calls.push([command, args]);
      if (command.endsWith("update_rule_provider") && failing.has(String(args.providerName))) {
        throw { code: "CORE", detail: `${String(args.providerName)} unreachable` };
      }
      return null;
    },
    listen: () => () => {},
  });
  return calls;
}

const notices = () => getNotices().map((n) => [n.type, n.i18n?.key, n.i18n?.params?.name]);

describe("rules", () => {
  it("rows number from 1, show unknown types, and policies get their colours", () => {
    const rows = ruleRows([{ type: "DOMAIN", payload: "a.example", proxy: "DIRECT" }, { type: { Unknown: "X-NEW" }, payload: "", proxy: "REJECT-DROP" }]);
    expect(rows).toEqual([
      { index: 1, type: "DOMAIN", payload: "a.example", proxy: "DIRECT" },
      { index: 2, type: "X-NEW", payload: "", proxy: "REJECT-DROP" },
    ]);
    expect(["REJECT", "REJECT-DROP", "DIRECT", "AB"].map(policyColour)).toEqual(["error.main", "error.main", "text.primary", "secondary.main"]);
  });

  it("Update All goes on after a failure and shows only that provider's failure", async () => {
    const calls = bridge(new Set(["b"]));
    const marks: string[] = [];
    const refresh = vi.fn(async () => {});
    await updateAllRuleProviders(["a", "b", "c"], { refresh, mark: (n, on) => marks.push(`${n}${on ? "+" : "-"}`) });
    expect(calls.filter(([c]) => c.endsWith("update_rule_provider")).map(([, a]) => (a as { providerName: string }).providerName)).toEqual(["a", "b", "c"]);
    expect(refresh).toHaveBeenCalledOnce();
    expect(notices()).toEqual([["error", "rules.feedback.notifications.provider.updateFailed", "b"]]);
    expect(marks.slice(0, 5)).toEqual(["a+", "b+", "c+", "a-", "c-"]);
  });

  it("Update All with every update done shows the all-updated notice; with none, the none notice", async () => {
    bridge(new Set());
    await updateAllRuleProviders(["a"], { refresh: async () => {}, mark: () => {} });
    await updateAllRuleProviders([], { refresh: async () => {}, mark: () => {} });
    expect(notices().map((n) => n[1])).toEqual(["rules.feedback.notifications.provider.allUpdated", "rules.feedback.notifications.provider.none"]);
  });
});

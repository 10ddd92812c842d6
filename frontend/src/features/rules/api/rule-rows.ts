// The rules page's pure rules: rows numbered in the core's order, the text of a type that may be
// unknown to the client, and the colour of a policy.
export interface RuleRow {
  index: number;
  type: string;
  payload: string;
  proxy: string;
}

export const typeText = (t: unknown): string =>
  typeof t === "string" ? t : t && typeof t === "object" && "Unknown" in t ? String((t as { Unknown: unknown }).Unknown) : "";

export function ruleRows(rules: unknown[]): RuleRow[] {
  return rules.map((r, i) => {
    const rule = (r ?? {}) as { type?: unknown; payload?: unknown; proxy?: unknown };
    return { index: i + 1, type: typeText(rule.type), payload: typeof rule.payload === "string" ? rule.payload : "", proxy: String(rule.proxy ?? "") };
  });
}

const POLICY_COLOURS = ["primary.main", "secondary.main", "info.main", "warning.main", "success.main"];

export function policyColour(name: string): string {
  if (name === "REJECT" || name === "REJECT-DROP") return "error.main";
  if (name === "DIRECT") return "text.primary";
  let sum = 0;
  for (let i = 0; i < name.length; i++) sum += name.charCodeAt(i);
  return POLICY_COLOURS[sum % POLICY_COLOURS.length];
}

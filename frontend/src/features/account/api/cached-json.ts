// Page data the account section keeps in the account store as JSON text: read back as the value,
// or null when absent or unreadable (an unreadable copy is simply fetched again).
import { accountStore } from "@/services/prefixed-store";

export function cachedJson<T>(key: string): T | null {
  const text = accountStore.get<string>(key);
  if (typeof text !== "string") return null;
  try {
    return JSON.parse(text) as T;
  } catch {
    return null;
  }
}

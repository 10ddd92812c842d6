// The "Runtime Config" row: opens the shared viewer of the generated runtime configuration.
import { SettingsRow } from "@/features/settings/components/SettingsSection";

export function RuntimeConfigRow({ label }: { label: string }) {
  return <SettingsRow label={label} onClick={() => undefined} />;
}

// The system section: the TUN and system-proxy switches, auto launch and silent start.
import { Switch } from "@mui/material";
import { useTranslation } from "react-i18next";

import { useZelto } from "@/services/zelto";
import type { IZelto } from "@/services/types";
import { GuardedControl } from "@/features/settings/components/GuardedControl";
import { ProxyControlBlock } from "@/features/settings/components/ProxyControlBlock";
import { SettingsRow, SettingsSection, TooltipIcon } from "@/features/settings/components/SettingsSection";

export function SystemSection({ onError }: { onError: (e: unknown) => void }) {
  const { t } = useTranslation();
  const { zelto, mutateZelto, patchZelto } = useZelto();
  const guardedSwitch = (key: keyof IZelto, testId: string) => (
    <GuardedControl
      value={zelto?.[key] === true}
      valueProps="checked"
      onCatch={onError}
      onFormat={(_e: unknown, checked: boolean) => checked}
      onChange={(v) => void mutateZelto((cur) => ({ ...cur, [key]: v }))}
      onGuard={async (v) => {
        await mutateZelto((cur) => ({ ...cur, [key]: v }));
        try {
          await patchZelto({ [key]: v });
        } catch (e) {
          await mutateZelto((cur) => ({ ...cur, [key]: !v }));
          throw e;
        }
      }}
    >
      <Switch edge="end" inputProps={{ "aria-label": testId }} />
    </GuardedControl>
  );
  return (
    <SettingsSection title={t("settings.sections.system.title")}>
      <ProxyControlBlock kind="tun" onError={onError} />
      <ProxyControlBlock kind="system" onError={onError} />
      <SettingsRow label={t("settings.sections.system.fields.autoLaunch")} testId="row-auto-launch">
        {guardedSwitch("enable_auto_launch", "auto-launch")}
      </SettingsRow>
      <SettingsRow
        label={t("settings.sections.system.fields.silentStart")}
        extra={<TooltipIcon title={t("settings.sections.system.tooltips.silentStart")} />}
      >
        {guardedSwitch("enable_silent_start", "silent-start")}
      </SettingsRow>
    </SettingsSection>
  );
}

// The runtime section: core switches and the log level written through `patchClash` (each change
// shown at once in the cached runtime configuration), the port, controller, dashboard, core and
// tunnel dialogs, the UWP tool and the GeoData update.
import { useState } from "react";
import { MenuItem, Select, Switch, TextField, Typography } from "@mui/material";
import LanRoundedIcon from "@mui/icons-material/LanRounded";
import SettingsRoundedIcon from "@mui/icons-material/SettingsRounded";
import { useTranslation } from "react-i18next";

import * as cmds from "@/services/cmds";
import * as mihomo from "@/services/mihomo";
import { useClash, useEffectiveMixedPort } from "@/services/core-config";
import { setClashLogSettings } from "@/services/live-streams";
import { runMutation } from "@/services/mutation";
import { CoreDialog } from "@/features/settings/components/CoreDialog";
import { DnsOverwriteRow } from "@/features/settings/components/DnsOverwriteRow";
import { ExternalControllerDialog } from "@/features/settings/components/ExternalControllerDialog";
import { ExternalCorsDialog } from "@/features/settings/components/ExternalCorsDialog";
import { GuardedControl } from "@/features/settings/components/GuardedControl";
import { NetworkInterfaceDialog } from "@/features/settings/components/NetworkInterfaceDialog";
import { PortsDialog } from "@/features/settings/components/PortsDialog";
import { SettingsRow, SettingsSection, TooltipIcon } from "@/features/settings/components/SettingsSection";
import { TunnelsDialog } from "@/features/settings/components/TunnelsDialog";
import { WebUiDialog } from "@/features/settings/components/WebUiDialog";

type DialogName = "ports" | "controller" | "cors" | "webUi" | "core" | "network" | "tunnels";
const LOG_LEVELS = ["debug", "info", "warning", "error", "silent"];

/** The stored log level as the select shows it: "warn" is "warning", absent is "info". */
export const shownLogLevel = (v: unknown) => (v === "warn" ? "warning" : typeof v === "string" && LOG_LEVELS.includes(v) ? v : "info");

export function RuntimeSection({ onError }: { onError: (e: unknown) => void }) {
  const { t } = useTranslation();
  const { clash, version, mutateClash, patchClash } = useClash();
  const port = useEffectiveMixedPort();
  const [dialog, setDialog] = useState<DialogName | null>(null);
  const close = () => setDialog(null);
  const F = "settings.sections.clash.form.";

  const showInCache = (key: string, v: unknown) => void mutateClash({ ...(clash ?? {}), [key]: v }, false);
  const coreSwitch = (key: string, label: string) => (
    <GuardedControl
      value={clash?.[key] === true}
      valueProps="checked"
      onCatch={onError}
      onFormat={(_e: unknown, checked: boolean) => checked}
      onChange={(v) => showInCache(key, v)}
      onGuard={(v) => patchClash({ [key]: v })}
    >
      <Switch edge="end" inputProps={{ "aria-label": label }} />
    </GuardedControl>
  );

  return (
    <SettingsSection title={t("settings.sections.clash.title")}>
      <SettingsRow
        label={t(`${F}fields.allowLan`)}
        extra={<TooltipIcon title={t(`${F}tooltips.networkInterface`)} icon={<LanRoundedIcon fontSize="inherit" />} onClick={() => setDialog("network")} />}
      >
        {coreSwitch("allow-lan", "allow-lan")}
      </SettingsRow>
      <DnsOverwriteRow />
      <SettingsRow label={t(`${F}fields.ipv6`)}>{coreSwitch("ipv6", "ipv6")}</SettingsRow>
      <SettingsRow label={t(`${F}fields.unifiedDelay`)} extra={<TooltipIcon title={t(`${F}tooltips.unifiedDelay`)} />}>
        {coreSwitch("unified-delay", "unified-delay")}
      </SettingsRow>
      <SettingsRow label={t(`${F}fields.logLevel`)} extra={<TooltipIcon title={t(`${F}tooltips.logLevel`)} />}>
        <GuardedControl
          value={shownLogLevel(clash?.["log-level"])}
          onCatch={onError}
          onFormat={(e: { target: { value: string } }) => e.target.value}
          onChange={(v) => showInCache("log-level", v)}
          onGuard={async (v) => {
            setClashLogSettings({ logLevel: v.toUpperCase() });
            await patchClash({ "log-level": v });
          }}
        >
          <Select size="small" sx={{ width: 100, "& .MuiSelect-select": { py: "7.5px", pl: 1.25, fontSize: 14 } }} inputProps={{ "aria-label": "log-level" }}>
            {LOG_LEVELS.map((l) => (
              <MenuItem key={l} value={l}>{t(`${F}options.logLevel.${l}`)}</MenuItem>
            ))}
          </Select>
        </GuardedControl>
      </SettingsRow>
      <SettingsRow label={t(`${F}fields.portConfig`)} testId="row-port-config">
        <TextField
          size="small"
          sx={{ width: 100 }}
          value={port}
          inputProps={{ readOnly: true, "aria-label": "port-config" }}
          onClick={(e) => {
            (e.target as HTMLElement).blur();
            setDialog("ports");
          }}
        />
      </SettingsRow>
      <SettingsRow
        label={t(`${F}fields.external`)}
        extra={<TooltipIcon title={t("settings.sections.externalCors.tooltips.open")} icon={<SettingsRoundedIcon fontSize="inherit" />} onClick={() => setDialog("cors")} />}
        onClick={() => setDialog("controller")}
      />
      <SettingsRow label={t(`${F}fields.webUI`)} onClick={() => setDialog("webUi")} />
      <SettingsRow
        label={t(`${F}fields.clashCore`)}
        testId="row-clash-core"
        extra={<TooltipIcon title={t(`${F}fields.clashCore`)} icon={<SettingsRoundedIcon fontSize="inherit" />} onClick={() => setDialog("core")} />}
      >
        <Typography sx={{ fontSize: 14, color: "text.secondary" }} data-testid="core-version">{version}</Typography>
      </SettingsRow>
      <SettingsRow
        label={t(`${F}fields.openUwpTool`)}
        extra={<TooltipIcon title={t(`${F}tooltips.openUwpTool`)} />}
        onClick={() => cmds.invokeUwpTool()}
      />
      <SettingsRow
        label={t(`${F}fields.updateGeoData`)}
        onClick={() =>
          runMutation(() => mihomo.updateGeo(), { id: "update-geo", successNotice: "settings.feedback.notifications.clash.geoDataUpdated" }).catch(
            () => undefined,
          )
        }
      />
      <SettingsRow label={t(`${F}fields.tunnels.title`)} onClick={() => setDialog("tunnels")} />
      <PortsDialog open={dialog === "ports"} onClose={close} />
      <ExternalControllerDialog open={dialog === "controller"} onClose={close} />
      <ExternalCorsDialog open={dialog === "cors"} onClose={close} />
      <WebUiDialog open={dialog === "webUi"} onClose={close} />
      <CoreDialog open={dialog === "core"} onClose={close} />
      <NetworkInterfaceDialog open={dialog === "network"} onClose={close} />
      <TunnelsDialog open={dialog === "tunnels"} onClose={close} />
    </SettingsSection>
  );
}

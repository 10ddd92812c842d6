// The proxies page: the core's mode switch, the provider dialog and the proxy groups, or the state
// that explains why there are none (direct mode, no profile, no current profile, no core).
import { useCallback, useEffect, useRef, useState } from "react";
import { Box, Button, ButtonGroup, CircularProgress, Paper, Typography } from "@mui/material";
import { useNavigate } from "react-router-dom";
import { useTranslation } from "react-i18next";

import { BaseLoading, BasePage } from "@/components/base";
import { useProfiles } from "@/features/profiles";
import type { ProxyViewData } from "@/features/proxies/api/proxy-view";
import type { ProxyMode } from "@/features/proxies/api/render-items";
import type { ProxyProviderInfo } from "@/features/proxies/api/update-providers";
import { ProxyGroups } from "@/features/proxies/components/ProxyGroups";
import { ProxyProviderDialog } from "@/features/proxies/components/ProxyProviderDialog";
import { useAppStoreActions } from "@/services/app-store";
import * as cmds from "@/services/cmds";
import { useAppRefreshers, useClashConfigData, useProxiesData, useSystemData } from "@/services/app-data";
import { runMutation } from "@/services/mutation";
import { showNotice } from "@/services/notice";

const MODES: ProxyMode[] = ["rule", "global", "direct"];

type EmptyReason = "no-subscriptions" | "inactive-subscription" | "core-unavailable" | "no-proxy-info";
const EMPTY_KEYS: Record<EmptyReason, string> = {
  "no-subscriptions": "noSubscriptions",
  "inactive-subscription": "inactiveSubscription",
  "core-unavailable": "coreUnavailable",
  "no-proxy-info": "noProxyInfo",
};

function EmptyState({ reason }: { reason: EmptyReason }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { refreshProxy } = useAppRefreshers();
  const { readRunState: mutateSystemState } = useAppStoreActions();
  const [restarting, setRestarting] = useState(false);
  const key = EMPTY_KEYS[reason];
  const restart = async () => {
    setRestarting(true);
    try {
      await runMutation(() => cmds.restartCore(), { id: "restart-core" });
      await Promise.all([refreshProxy(), mutateSystemState()]);
    } catch {
      // The mutation showed the failure.
    } finally {
      setRestarting(false);
    }
  };
  const profiles = reason !== "core-unavailable";
  const core = reason === "core-unavailable" || reason === "no-proxy-info";
  return (
    <Box sx={{ display: "flex", justifyContent: "center", p: 3 }}>
      <Paper variant="outlined" data-testid="proxies-empty" data-reason={reason} sx={{ maxWidth: 640, width: "100%", p: 3, borderColor: "warning.main" }}>
        <Typography variant="h6" sx={{ color: "warning.main" }}>{t(`proxies.page.empty.${key}.title`)}</Typography>
        <Typography sx={{ mt: 1, color: "text.secondary" }}>{t(`proxies.page.empty.${key}.description`)}</Typography>
        <Box sx={{ display: "flex", gap: 1, mt: 2, flexWrap: "wrap" }}>
          {profiles && <Button variant="contained" onClick={() => navigate("/profile")}>{t("proxies.page.empty.actions.openProfiles")}</Button>}
          {core && (
            <Button variant="outlined" disabled={restarting} onClick={() => void restart()} startIcon={restarting ? <CircularProgress size={14} /> : undefined}>
              {t("proxies.page.empty.actions.restartCore")}
            </Button>
          )}
          {core && <Button variant="outlined" disabled={restarting} onClick={() => void cmds.openLogsDir()}>{t("proxies.page.empty.actions.openLogs")}</Button>}
        </Box>
      </Paper>
    </Box>
  );
}

// The core's mode as the page uses it; any other mode is answered with "rule" once.
function useProxyMode(): ProxyMode {
  const { clashConfig } = useClashConfigData();
  const { refreshClashConfig } = useAppRefreshers();
  const reported = String(clashConfig?.mode ?? "rule").toLowerCase();
  const known = (MODES as string[]).includes(reported);
  const answered = useRef<string | null>(null);
  useEffect(() => {
    if (!clashConfig || known) {
      answered.current = null;
      return;
    }
    if (answered.current === reported) return;
    answered.current = reported;
    void cmds.patchClashMode("rule").then(() => refreshClashConfig()).catch((e) => console.warn("resetting the core's mode failed", e));
  }, [clashConfig, known, reported, refreshClashConfig]);
  return known ? (reported as ProxyMode) : "rule";
}

export function ProxiesPage() {
  const { t } = useTranslation();
  const mode = useProxyMode();
  const { proxyView, isProxyViewPending, isProxyViewError } = useProxiesData();
  const { runningMode, isRunningModePending } = useSystemData();
  const { refreshProxy, refreshClashConfig } = useAppRefreshers();
  const { profiles, current, isLoading } = useProfiles();
  const [dialog, setDialog] = useState(false);
  const [empty, setEmpty] = useState(false);
  const onEmpty = useCallback((e: boolean) => setEmpty(e), []);
  const view = proxyView as unknown as ProxyViewData | undefined;
  const providers = (Array.isArray(view?.providers) ? view.providers : []) as ProxyProviderInfo[];
  const unavailable = view?.providerState === "unavailable";

  const switchMode = async (next: ProxyMode) => {
    try {
      await runMutation(() => cmds.patchClashMode(next), { id: "patch-clash-mode", errorNotice: false });
      await refreshClashConfig();
    } catch (error) {
      showNotice.error(error);
    }
  };

  const header = (
    <Box sx={{ display: "flex", alignItems: "center", gap: 1 }}>
      {(providers.length > 0 || unavailable) && (
        <Button size="small" variant="outlined" color={unavailable ? "warning" : "primary"} disabled={unavailable} onClick={() => setDialog(true)}>
          {t("proxies.page.provider.title")}
        </Button>
      )}
      <ButtonGroup size="small">
        {MODES.map((m) => (
          <Button key={m} data-mode={m} variant={m === mode ? "contained" : "outlined"} onClick={() => void switchMode(m)}>
            {t(`proxies.page.modes.${m}`)}
          </Button>
        ))}
      </ButtonGroup>
    </Box>
  );

  const items = profiles?.items ?? [];
  const usable = items.filter((p) => p.type === "remote" || p.type === "local");
  let content: React.ReactNode;
  if (mode === "direct") {
    content = <Box sx={{ display: "flex", alignItems: "center", justifyContent: "center", height: "100%" }}><Typography sx={{ fontSize: 18 }}>{t("proxies.page.messages.directMode")}</Typography></Box>;
  } else if ((isLoading && !profiles) || isProxyViewPending || isRunningModePending) {
    content = <Box sx={{ display: "flex", justifyContent: "center", pt: 6 }}><BaseLoading /></Box>;
  } else if (profiles && usable.length === 0) {
    content = <EmptyState reason="no-subscriptions" />;
  } else if (!usable.some((p) => p.uid === current?.uid)) {
    content = <EmptyState reason="inactive-subscription" />;
  } else {
    const fallback = runningMode === "NotRunning" || isProxyViewError || !view ? "core-unavailable" : "no-proxy-info";
    content = (
      <>
        {view && <Box sx={{ height: "100%", display: empty ? "none" : "block" }}><ProxyGroups view={view} mode={mode} onEmpty={onEmpty} /></Box>}
        {(empty || !view) && <EmptyState reason={fallback} />}
      </>
    );
  }

  return (
    <BasePage full title={t("proxies.page.title.default")} header={header}>
      {content}
      <ProxyProviderDialog open={dialog} onClose={() => setDialog(false)} providers={providers} refresh={refreshProxy} />
    </BasePage>
  );
}

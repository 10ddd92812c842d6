// "/repair": the one-click fault repair. Before a run, the text and the start button; during and
// after it, the log (time in grey, then the line in its colour) scrolled to its end, and the button
// that returns to the start. A run goes on when the page is left.
import { useEffect, useRef, useState } from "react";
import SupportAgentRoundedIcon from "@mui/icons-material/SupportAgentRounded";
import { Box, Button, CircularProgress, IconButton, Tooltip, Typography } from "@mui/material";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";

import { BasePage } from "@/components/base";
import * as cmds from "@/services/cmds";
import { useZelto } from "@/services/zelto";
import { useProfiles } from "@/features/profiles";
import { useSystemProxyState } from "@/features/settings";
import { PAUSE_MS, runRepair, type LogState, type RepairState } from "@/features/account/api/fault-repair";

interface LogLine {
  time: string;
  text: string;
  state: LogState;
}

const COLOURS: Record<LogState, string | undefined> = { "": undefined, success: "success.main", warning: "warning.main", error: "error.main" };

const timeOfDay = () => new Date().toLocaleTimeString("zh-CN", { hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false });

export function RepairPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [state, setState] = useState<RepairState>("wait");
  const [lines, setLines] = useState<LogLine[]>([]);
  const end = useRef<HTMLDivElement | null>(null);
  const { indicator, toggleSystemProxy } = useSystemProxyState();
  const { zelto, mutateZelto, patchZelto } = useZelto();
  const { mutateProfiles } = useProfiles();
  // The run reads the switches as they are when it reaches them, not as they were at its start.
  const live = useRef({ indicator, zelto, toggleSystemProxy, mutateZelto, patchZelto, mutateProfiles });
  live.current = { indicator, zelto, toggleSystemProxy, mutateZelto, patchZelto, mutateProfiles };
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    end.current?.scrollIntoView?.({ block: "end" });
  }, [lines]);

  const start = () => {
    setState("repairing");
    setLines([]);
    const log = (text: string, lineState: LogState = "") => {
      if (mounted.current) setLines((list) => [...list, { time: timeOfDay(), text, state: lineState }]);
    };
    void runRepair({
      log,
      pause: () => new Promise((r) => setTimeout(r, PAUSE_MS)),
      systemProxyOn: () => live.current.indicator,
      switchSystemProxyOff: () => live.current.toggleSystemProxy(false),
      tunOn: () => live.current.zelto?.enable_tun_mode === true,
      switchTunOff: async () => {
        await live.current.mutateZelto((cur) => ({ ...cur, enable_tun_mode: false }));
        await live.current.patchZelto({ enable_tun_mode: false });
      },
      readMode: async () => {
        const mode = await cmds.getClashMode().catch(() => undefined);
        if (typeof mode === "string" && mode) return mode;
        const runtime = await cmds.getRuntimeConfig().catch(() => null);
        return String((runtime as { mode?: unknown } | null)?.mode ?? "");
      },
      firstGroupNow: async () => {
        const view = (await cmds.getProxyView()) as { groups?: { now?: string }[] };
        return view?.groups?.[0]?.now ?? "";
      },
      refreshProfiles: () => live.current.mutateProfiles(),
    })
      .catch((e) => {
        console.error("[repair] the run failed:", e);
        log("故障修复失败，请联系在线客服获取帮助（右上角客服图标）", "error");
        return "fail" as const;
      })
      .then((outcome) => mounted.current && setState(outcome));
  };

  const reset = () => {
    setState("wait");
    setLines([]);
  };

  return (
    <BasePage
      title={t("repair.page.title")}
      header={
        <Tooltip title={t("repair.page.kefu")}>
          <IconButton onClick={() => navigate("/kefu")} aria-label={t("repair.page.kefu")}>
            <SupportAgentRoundedIcon />
          </IconButton>
        </Tooltip>
      }
    >
      {state === "wait" ? (
        <Box sx={{ height: "100%", display: "flex", flexDirection: "column", alignItems: "center", justifyContent: "center", gap: 3, p: 3, textAlign: "center" }}>
          <Typography sx={{ maxWidth: 520, color: "text.secondary" }}>{t("repair.page.textRepair")}</Typography>
          <Button variant="contained" size="large" onClick={start} data-testid="repair-start">
            {t("repair.page.btnRepair")}
          </Button>
        </Box>
      ) : (
        <Box sx={{ height: "100%", display: "flex", flexDirection: "column", gap: 1.5, p: 2, boxSizing: "border-box" }}>
          <Box data-testid="repair-log" sx={{ flex: 1, minHeight: 0, overflowY: "auto", fontSize: 14, lineHeight: 1.7 }}>
            {lines.map((line, i) => (
              <Box key={i} data-testid="repair-line" data-state={line.state} sx={{ display: "flex", gap: 1.5 }}>
                <Box component="span" sx={{ color: "text.disabled", minWidth: 28, flex: "0 0 auto", fontFamily: "monospace" }}>
                  {line.time}
                </Box>
                <Box component="span" data-testid="repair-text" sx={{ color: COLOURS[line.state], wordBreak: "break-all" }}>
                  {line.text}
                </Box>
              </Box>
            ))}
            {state === "repairing" && (
              <Box sx={{ display: "flex", alignItems: "center", gap: 1, color: "text.secondary", mt: 0.5 }}>
                <CircularProgress size={14} />
                <Typography sx={{ fontSize: 13 }}>{t("repair.page.running")}</Typography>
              </Box>
            )}
            <div ref={end} />
          </Box>
          <Button
            fullWidth
            variant="contained"
            size="large"
            data-testid="repair-done"
            disabled={state === "repairing"}
            color={state === "success" ? "success" : state === "fail" ? "error" : "primary"}
            onClick={reset}
          >
            {state === "repairing" ? t("repair.page.btnRunning") : state === "success" ? t("repair.page.btnSuccess") : t("repair.page.btnFail")}
          </Button>
        </Box>
      )}
    </BasePage>
  );
}

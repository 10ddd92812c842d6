// The home page's current-node card: the group it shows (rule mode: the stored or a likely group;
// global and direct mode: their own), that group's selected node with its flags and delay, the
// two drop-downs that choose group and node, the delay check of the group, and the automatic check
// of the shown node on an interval.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import NetworkCheckRoundedIcon from "@mui/icons-material/NetworkCheckRounded";
import RouterRoundedIcon from "@mui/icons-material/RouterRounded";
import SignalCellularAltRoundedIcon from "@mui/icons-material/SignalCellularAltRounded";
import SortByAlphaRoundedIcon from "@mui/icons-material/SortByAlphaRounded";
import SortRoundedIcon from "@mui/icons-material/SortRounded";
import TimerOutlinedIcon from "@mui/icons-material/TimerOutlined";
import { Box, Button, Chip, FormControl, IconButton, InputLabel, MenuItem, Select, Tooltip, Typography } from "@mui/material";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";

import * as cmds from "@/services/cmds";
import { useAppRefreshers, useClashConfigData, useCoreDataStatus, useProxiesData } from "@/services/app-data";
import { runMutation } from "@/services/mutation";
import { useZelto } from "@/services/zelto";
import {
  BUILTIN_TEST_URL, ProxySelection, compareDelay, delayManager, formatDelay, formatDelayColor, resolveMember,
  type ProxyGroup, type ProxyMember, type ProxyViewData,
} from "@/features/proxies";
import { useProfiles } from "@/features/profiles";
import {
  SORT_KEY, checkIntervalMinutes, chooseGroup, delayStatus, groupTestUrl, readStoredGroup, selectableGroups, writeStoredGroup,
} from "@/features/home/api/home-rules";
import { HomeCard } from "@/features/home/components/HomeCard";

const PRESETS = new Set(["DIRECT", "REJECT"]);
const FLAGS: [keyof NonNullable<ProxyMember["record"]>, string][] = [["udp", "UDP"], ["tfo", "TFO"], ["xudp", "XUDP"], ["mptcp", "MPTCP"], ["smux", "SMUX"]];
const SORT_TIPS = ["proxies.page.tooltips.sortDefault", "proxies.page.tooltips.sortDelay", "proxies.page.tooltips.sortName"];
const SORT_ICONS = [<SortRoundedIcon key="0" />, <TimerOutlinedIcon key="1" />, <SortByAlphaRoundedIcon key="2" />];

const safeResolve = (view: ProxyViewData, ref: ProxyGroup["members"][number]): ProxyMember | null => {
  try {
    return resolveMember(view, ref);
  } catch {
    return null;
  }
};

/** Re-renders when the group's delays change. */
function useGroupDelays(group: string | null) {
  const subscribe = useCallback((cb: () => void) => (group ? delayManager.addGroupListener(group, cb) : () => undefined), [group]);
  return useSyncExternalStore(subscribe, () => (group ? delayManager.groupDelays(group) : null));
}

function DelayChip({ delay, timeout }: { delay: number; timeout: number }) {
  const colour = formatDelayColor(delay, timeout);
  return (
    <Chip
      size="small"
      data-testid="delay-chip"
      label={delay === -2 ? "..." : formatDelay(delay, timeout)}
      variant="outlined"
      sx={{ height: 20, fontSize: 12, color: colour || undefined, borderColor: colour || undefined }}
    />
  );
}

function menuHeight(anchor: HTMLElement | null): number {
  if (!anchor) return 500;
  const r = anchor.getBoundingClientRect();
  return Math.min(500, Math.max(r.top, window.innerHeight - r.bottom) - 8);
}

export function CurrentProxyCard() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { proxyView } = useProxiesData();
  const { clashConfig } = useClashConfigData();
  const { isCoreDataPending } = useCoreDataStatus();
  const { refreshProxy } = useAppRefreshers();
  const { current, latencyTestUrls } = useProfiles();
  const { zelto } = useZelto();
  const settings = (zelto ?? {}) as Record<string, unknown>;
  const view = proxyView as unknown as ProxyViewData | undefined;
  const mode = String((clashConfig as { mode?: unknown } | undefined)?.mode ?? "rule").toLowerCase() || "rule";
  const direct = mode === "direct";
  const timeout = Number(settings.default_latency_timeout) > 0 ? Number(settings.default_latency_timeout) : 10000;
  const uid = current?.uid;

  // The group shown, and the stored choice of the profile.
  const [shown, setShown] = useState<string | null>(null);
  const groupName = useMemo(() => chooseGroup(mode, view, mode === "rule" ? shown : null, readStoredGroup(uid)), [mode, view, shown, uid]);
  useEffect(() => {
    if (mode !== "rule" || groupName === null || groupName === shown) return;
    setShown(groupName);
    writeStoredGroup(uid, groupName);
  }, [mode, groupName, shown, uid]);
  useEffect(() => setShown(null), [uid]);

  const group: ProxyGroup | null = useMemo(() => {
    if (!view || direct || !groupName) return null;
    if (mode === "global") return view.global ?? null;
    return view.groups.find((g) => g.name === groupName) ?? null;
  }, [view, direct, groupName, mode]);

  // The group's test URL goes to the delay manager whenever the shown group changes.
  const profileUrls = uid ? latencyTestUrls(uid) : {};
  const testUrl = group ? groupTestUrl(profileUrls[group.name], group.testUrl, settings.default_latency_test, BUILTIN_TEST_URL) : "";
  useEffect(() => {
    if (group) delayManager.setUrl(group.name, testUrl);
  }, [group, testUrl]);

  const node: ProxyMember | null = useMemo(() => {
    if (!view) return null;
    if (direct) {
      const record = view.direct ? view.records[view.direct] : undefined;
      return record ? { kind: "node", name: record.name, record } : null;
    }
    const ref = group?.members.find((m) => m.name === group.now);
    return ref ? safeResolve(view, ref) : null;
  }, [view, direct, group]);

  const delays = useGroupDelays(group?.name ?? null);
  const delay = node && group && delays ? delays.of(node) : -1;

  // The automatic check: 100 ms after the conditions hold, then on the interval after each check.
  const auto = settings.enable_auto_delay_detection === true;
  const minutes = checkIntervalMinutes(settings.auto_delay_detection_interval_minutes);
  const checking = useRef(false);
  const latest = useRef({ view, group, node, direct });
  latest.current = { view, group, node, direct };
  const nodeKey = node ? `${node.name}|${node.record?.recordId ?? ""}` : "";
  useEffect(() => {
    if (!auto || direct || !group || !node) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let alive = true;
    const check = async () => {
      const { group: g, node: n, direct: d } = latest.current;
      if (!checking.current && !d && g && n && n.kind !== "unresolved") {
        checking.current = true;
        try {
          await delayManager.checkDelay(n, g.name, timeout);
        } catch (e) {
          console.warn("the automatic delay check failed", e);
        } finally {
          checking.current = false;
          void refreshProxy();
        }
      }
      if (alive) timer = setTimeout(() => void check(), minutes * 60_000);
    };
    timer = setTimeout(() => void check(), 100);
    return () => {
      alive = false;
      clearTimeout(timer);
    };
    // The schedule restarts when the group, the node, the interval or the switch changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [auto, direct, group?.name, nodeKey, minutes]);

  // Header actions.
  const [sort, setSort] = useState(() => {
    const v = Number(localStorage.getItem(SORT_KEY));
    return v === 1 || v === 2 ? v : 0;
  });
  const cycleSort = () => {
    const next = (sort + 1) % 3;
    setSort(next);
    localStorage.setItem(SORT_KEY, String(next));
  };
  const members = useMemo(() => (view && group ? group.members.map((ref) => ({ ref, member: safeResolve(view, ref) })) : []), [view, group]);
  const checkGroup = () => {
    if (!group) return;
    const list = members.map((m) => m.member).filter((m): m is ProxyMember => !!m && m.kind !== "unresolved" && !PRESETS.has(m.name));
    void delayManager.checkListDelay(list, group.name, timeout).finally(() => {
      void refreshProxy();
      void runMutation(() => cmds.syncTrayProxySelection(), { id: "sync-tray-selection", errorNotice: false }).catch((e) =>
        console.warn("tray resync failed", e),
      );
    });
  };

  const selection = useMemo(() => new ProxySelection({ onSuccess: () => void refreshProxy(), onError: () => void refreshProxy() }), [refreshProxy]);
  const chooseProxy = (value: string) => {
    if (direct || !group) return;
    const index = Number(value.split(":")[0]);
    const entry = members[index];
    if (!entry?.member || entry.member.kind === "unresolved") return;
    void selection.changeProxy(group.name, entry.member.name, group.now, group.fixed);
  };
  const chooseGroupName = (name: string) => {
    if (mode !== "rule") return;
    setShown(name);
    writeStoredGroup(uid, name);
  };

  // The proxy drop-down builds its options only while open.
  const [open, setOpen] = useState(false);
  // The open list's backdrop takes every click: one that lands on the delay-check button runs the
  // check and leaves the list open, so its delays refresh in place.
  const checkButton = useRef<HTMLButtonElement | null>(null);
  const closeList = (event: unknown) => {
    const { clientX: x, clientY: y } = (event ?? {}) as { clientX?: number; clientY?: number };
    const button = checkButton.current;
    if (button && !button.disabled && typeof x === "number" && typeof y === "number") {
      const r = button.getBoundingClientRect();
      if (x >= r.left && x <= r.right && y >= r.top && y <= r.bottom) {
        checkGroup();
        return;
      }
    }
    setOpen(false);
  };
  const [anchor, setAnchor] = useState<HTMLElement | null>(null);
  const selectedIndex = members.findIndex((m) => m.ref.name === group?.now);
  const valueOf = (i: number) => {
    const m = members[i];
    if (!m) return "";
    return `${i}:${m.ref.kind === "node" ? m.ref.recordId : m.ref.name}`;
  };
  const selectedValue = selectedIndex >= 0 ? valueOf(selectedIndex) : "";
  const options = useMemo(() => {
    if (!open || !group || !delays) return [];
    const list = members.map((m, i) => ({ ...m, i, delay: m.member && m.member.kind !== "unresolved" ? delays.of(m.member) : -1 }));
    if (sort === 2) list.sort((a, b) => a.ref.name.localeCompare(b.ref.name));
    if (sort === 1) list.sort((a, b) => compareDelay(a.delay, b.delay, timeout) || a.ref.name.localeCompare(b.ref.name));
    return list;
  }, [open, group, delays, members, sort, timeout]);

  const status = delayStatus(delay);
  const statusText = node ? `${t(status.key)}: ${formatDelay(delay, timeout)}` : t("home.components.currentProxy.status.noProxyNode");
  const noMembers = !group || group.members.length === 0;

  const action = (
    <Box sx={{ display: "flex", alignItems: "center", gap: 0.5 }}>
      <Tooltip title={statusText}>
        <SignalCellularAltRoundedIcon data-testid="proxy-status" sx={{ color: node ? `${status.colour === "text.secondary" ? "text.secondary" : `${status.colour}.main`}` : "text.disabled" }} />
      </Tooltip>
      <Tooltip title={t("home.components.currentProxy.actions.refreshDelay")}>
        <span>
          <IconButton
            ref={checkButton}
            size="small"
            onClick={checkGroup}
            disabled={direct || noMembers}
            data-testid="proxy-check"
            aria-label={t("home.components.currentProxy.actions.refreshDelay")}
          >
            <NetworkCheckRoundedIcon />
          </IconButton>
        </span>
      </Tooltip>
      <Tooltip title={t(SORT_TIPS[sort])}>
        <IconButton size="small" onClick={cycleSort} data-testid="proxy-sort">
          {SORT_ICONS[sort]}
        </IconButton>
      </Tooltip>
      <Button size="small" variant="outlined" onClick={() => navigate("/proxies")}>
        {t("layout.components.navigation.tabs.proxies")}
      </Button>
    </Box>
  );

  let body;
  if (isCoreDataPending) body = <Box sx={{ minHeight: 120 }} />;
  else if (node || (!direct && group)) {
    const groups = selectableGroups(view);
    body = (
      <Box sx={{ display: "flex", flexDirection: "column", gap: 1.5 }} data-testid="current-proxy" data-mode={mode}>
        <Box sx={{ p: 1.5, borderRadius: 1.5, bgcolor: "action.hover", display: "flex", flexDirection: "column", gap: 0.75 }}>
          <Box sx={{ display: "flex", alignItems: "center", gap: 1, flexWrap: "wrap" }}>
            <Typography sx={{ fontWeight: 700, fontSize: 17 }} data-testid="current-node">
              {node?.name ?? t("home.components.currentProxy.labels.noActiveNode")}
            </Typography>
            {mode === "global" && <Chip size="small" color="primary" label={t("home.components.currentProxy.labels.globalMode")} />}
            {direct && <Chip size="small" color="success" label={t("home.components.currentProxy.labels.directMode")} />}
          </Box>
          <Box sx={{ display: "flex", alignItems: "center", gap: 0.75, flexWrap: "wrap" }}>
            <Typography sx={{ color: "text.secondary", fontSize: 13 }}>{node?.record?.type ?? node?.group?.type ?? ""}</Typography>
            {FLAGS.filter(([k]) => node?.record?.[k]).map(([, label]) => (
              <Chip key={label} size="small" variant="outlined" label={label} sx={{ height: 20, fontSize: 11 }} />
            ))}
            {!direct && node && <DelayChip delay={delay} timeout={timeout} />}
          </Box>
        </Box>
        <Box sx={{ display: "grid", gridTemplateColumns: "1fr 1fr", gap: 1.5 }}>
          <FormControl size="small" disabled={mode !== "rule"}>
            <InputLabel>{t("home.components.currentProxy.labels.group")}</InputLabel>
            <Select
              label={t("home.components.currentProxy.labels.group")}
              value={groups.some((g) => g.name === groupName) ? (groupName ?? "") : ""}
              onChange={(e) => chooseGroupName(String(e.target.value))}
              data-testid="group-select"
              MenuProps={{ PaperProps: { sx: { maxHeight: 500 } } }}
            >
              {groups.map((g) => (
                <MenuItem key={g.name} value={g.name}>
                  {g.name}
                </MenuItem>
              ))}
            </Select>
          </FormControl>
          <FormControl size="small" disabled={direct}>
            <InputLabel>{t("home.components.currentProxy.labels.proxy")}</InputLabel>
            <Select
              label={t("home.components.currentProxy.labels.proxy")}
              value={open ? selectedValue : selectedValue && "selected"}
              open={open}
              onOpen={(e) => {
                setAnchor((e.currentTarget as HTMLElement) ?? null);
                setOpen(true);
              }}
              onClose={closeList}
              onChange={(e) => chooseProxy(String(e.target.value))}
              data-testid="proxy-select"
              renderValue={() => (
                <Box sx={{ display: "flex", alignItems: "center", gap: 0.75, minWidth: 0 }}>
                  <Typography noWrap sx={{ fontSize: 14 }}>
                    {group?.now ?? ""}
                  </Typography>
                  {group?.fixed && group.fixed === group.now && <span>📌</span>}
                </Box>
              )}
              MenuProps={{ PaperProps: { sx: { maxHeight: menuHeight(anchor) } }, MenuListProps: { dense: true } }}
            >
              {open ? (
                options.map((o) => {
                  const disabled = !o.member || o.member.kind === "unresolved";
                  return (
                    <MenuItem key={valueOf(o.i)} value={valueOf(o.i)} disabled={disabled} data-testid="proxy-option" data-name={o.ref.name}>
                      <Typography noWrap sx={{ flex: 1, fontSize: 14 }}>
                        {o.ref.name}
                      </Typography>
                      {group?.fixed === o.ref.name && <Box component="span" sx={{ opacity: group.fixed === group.now ? 1 : 0.4, mx: 0.5 }}>📌</Box>}
                      {!disabled && <DelayChip delay={o.delay} timeout={timeout} />}
                    </MenuItem>
                  );
                })
              ) : (
                <MenuItem value={selectedValue && "selected"}>{group?.now ?? ""}</MenuItem>
              )}
            </Select>
          </FormControl>
        </Box>
      </Box>
    );
  } else
    body = (
      <Typography sx={{ textAlign: "center", py: 4, color: "text.secondary" }} data-testid="current-proxy-none">
        {t("home.components.currentProxy.labels.noActiveNode")}
      </Typography>
    );
  return (
    <HomeCard icon={<RouterRoundedIcon />} title={t("home.components.currentProxy.title")} action={action} testId="card-proxy" colour="secondary">
      {body}
    </HomeCard>
  );
}

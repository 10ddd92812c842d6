// One local or remote profile as a card: name, source and update time, traffic and expiry, the usage
// bar, the context menu with its update, edit, share and delete entries, and the editors and dialogs
// those open. The page owns switching, deleting and the batch selection; the card its own updates.
import { useEffect, useState, type MouseEvent } from "react";
import {
  Box, Button, Checkbox, CircularProgress, Dialog, DialogActions, DialogContent, DialogTitle, IconButton, LinearProgress, Menu, MenuItem,
  Tooltip, Typography, useMediaQuery,
} from "@mui/material";
import DragIndicatorRoundedIcon from "@mui/icons-material/DragIndicatorRounded";
import RefreshRoundedIcon from "@mui/icons-material/RefreshRounded";
import { useSortable } from "@dnd-kit/sortable";
import { CSS } from "@dnd-kit/utilities";
import dayjs from "dayjs";
import relativeTime from "dayjs/plugin/relativeTime";
import { QRCodeSVG } from "qrcode.react";
import { useTranslation } from "react-i18next";

import * as cmds from "@/services/cmds";
import { useLockFn, runMutation } from "@/services/mutation";
import { showNotice } from "@/services/notice";
import { useSetProfileLoading, useProfileLoading } from "@/services/app-store";
import type { PrfItem, PrfOption } from "@/services/types";
import { formatBytes } from "@/utils/format";
import {
  isRemote, nextUpdateText, qrPayload, sourceHost, usageBarValue, viaProxyOption, type TrafficExtra,
} from "@/features/profiles/api/profile-rules";
import { GroupsEditorViewer } from "@/features/profiles/components/GroupsEditorViewer";
import { ProfileFileEditor } from "@/features/profiles/components/ProfileFileEditor";
import { ProxiesEditorViewer } from "@/features/profiles/components/ProxiesEditorViewer";
import { RulesEditorViewer } from "@/features/profiles/components/RulesEditorViewer";

dayjs.extend(relativeTime);

export interface ProfileCardProps {
  item: PrfItem;
  selected: boolean;
  activating: boolean;
  batchMode: boolean;
  checked: boolean;
  timerRevision: number;
  updateRevision: number;
  onSelect: (force: boolean) => void;
  onEdit: () => void;
  onSaved: (before: string, after: string) => void;
  onDelete: () => void;
  onCheck: () => void;
  refetch: () => Promise<unknown>;
}

type Open = null | "file" | "merge" | "script" | "rules" | "proxies" | "groups" | "qr" | "delete";

const day = (seconds: number | undefined) => (seconds ? dayjs(seconds * 1000).format("YYYY-MM-DD") : "-");
const bytes = (n: number) => formatBytes(n).join("");

/** Re-renders a remote card while its update is younger than a day: every 50 s in the first hour, then every 50 minutes. */
function useRelativeTick(remote: boolean, updated: number | undefined) {
  const [, setTick] = useState(0);
  useEffect(() => {
    if (!remote || !updated) return;
    const age = Date.now() - updated * 1000;
    if (age >= 24 * 3600_000) return;
    const id = setTimeout(() => setTick((n) => n + 1), age < 3600_000 ? 50_000 : 50 * 60_000);
    return () => clearTimeout(id);
  });
}

export function ProfileCard(props: ProfileCardProps) {
  const { item, selected, activating, batchMode, checked, timerRevision, updateRevision } = props;
  const { t } = useTranslation();
  const uid = item.uid ?? "";
  const remote = isRemote(item);
  const option = item.option ?? {};
  const extra = item.extra as TrafficExtra | undefined;
  const loadingUids = useProfileLoading();
  const setLoading = useSetProfileLoading();
  const updating = loadingUids.has(uid);
  const narrow = useMediaQuery("(max-width: 600px)");
  const [menu, setMenu] = useState<{ left: number; top: number } | null>(null);
  const [open, setOpen] = useState<Open>(null);
  const [showNext, setShowNext] = useState(false);
  const [nextText, setNextText] = useState("");
  useRelativeTick(remote, item.updated);

  const { attributes, listeners, setNodeRef, transform, transition, isDragging } = useSortable({ id: uid });

  const fetchNext = useLockFn(async () => {
    if (!option.update_interval) return setNextText(nextUpdateText(t, option.update_interval, null, Date.now()));
    try {
      const next = await cmds.getNextUpdateTime(uid);
      setNextText(nextUpdateText(t, option.update_interval, next, Date.now()));
    } catch {
      setNextText(t("profiles.components.profileItem.status.unknown"));
    }
  });

  // The next-update text follows the interval, the last update and completed updates while shown…
  useEffect(() => {
    if (showNext) void fetchNext();
  }, [showNext, option.update_interval, item.updated, updateRevision, fetchNext]);
  // …and the back end's timer changes, a second later (a newer change restarts the delay).
  useEffect(() => {
    if (!showNext || !timerRevision) return;
    const id = setTimeout(() => void fetchNext(), 1000);
    return () => clearTimeout(id);
  }, [showNext, timerRevision, fetchNext]);

  const update = useLockFn(async (opt?: PrfOption) => {
    setLoading([uid], true);
    try {
      await runMutation(() => cmds.updateProfile(uid, opt), { id: `update-profile:${uid}`, errorNotice: false });
      await props.refetch();
    } catch (e) {
      console.warn(`[ProfileCard] update of ${uid} failed:`, e);
    } finally {
      setLoading([uid], false);
    }
  });

  const openFile = useLockFn(async () => {
    try {
      await runMutation(() => cmds.viewProfile(uid), { id: "view-profile", errorNotice: false });
    } catch (e) {
      showNotice.error(e);
    }
  });

  const openHome = async () => {
    try {
      await cmds.openWebUrl(String(item.home));
    } catch (e) {
      showNotice.error(e);
    }
  };

  const onContextMenu = (e: MouseEvent) => {
    e.preventDefault();
    setMenu(menu ? null : { left: e.clientX, top: e.clientY });
  };
  const pick = (action: () => void) => () => {
    setMenu(null);
    action();
  };

  const entries: { key: string; label: string; show: boolean; enabled?: boolean; danger?: boolean; run: () => void }[] = [
    { key: "home", label: t("profiles.components.menu.home"), show: remote && !!item.home, run: openHome },
    { key: "select", label: t("profiles.components.menu.select"), show: true, run: () => props.onSelect(true) },
    { key: "shareQrCode", label: t("profiles.components.menu.shareQrCode"), show: remote, run: () => setOpen("qr") },
    { key: "editInfo", label: t("profiles.components.menu.editInfo"), show: true, run: props.onEdit },
    { key: "editFile", label: t("profiles.components.menu.editFile"), show: true, run: () => setOpen("file") },
    { key: "editRules", label: t("profiles.components.menu.editRules"), show: true, enabled: !!option.rules, run: () => setOpen("rules") },
    { key: "editProxies", label: t("profiles.components.menu.editProxies"), show: true, enabled: !!option.proxies, run: () => setOpen("proxies") },
    { key: "editGroups", label: t("profiles.components.menu.editGroups"), show: true, enabled: !!option.groups, run: () => setOpen("groups") },
    { key: "extendConfig", label: t("profiles.components.menu.extendConfig"), show: true, enabled: !!option.merge, run: () => setOpen("merge") },
    { key: "extendScript", label: t("profiles.components.menu.extendScript"), show: true, enabled: !!option.script, run: () => setOpen("script") },
    { key: "openFile", label: t("profiles.components.menu.openFile"), show: true, run: () => void openFile() },
    { key: "update", label: t("profiles.components.menu.update"), show: remote, run: () => void update({ with_proxy: false, self_proxy: false }) },
    { key: "updateViaProxy", label: t("profiles.components.menu.updateViaProxy"), show: remote, run: () => void update(viaProxyOption(item)) },
    { key: "delete", label: t("shared.actions.delete"), show: true, danger: true, run: () => (batchMode ? props.onDelete() : setOpen("delete")) },
  ];

  const bar = usageBarValue(extra);
  const host = sourceHost(item.url);
  const close = () => setOpen(null);
  const companion = (key: "merge" | "script" | "rules" | "proxies" | "groups") => String(option[key] ?? "");

  return (
    <Box
      ref={setNodeRef}
      data-testid="profile-card"
      data-uid={uid}
      data-selected={selected ? "true" : "false"}
      data-activating={activating ? "true" : "false"}
      onContextMenu={onContextMenu}
      onClick={() => !activating && !batchMode && props.onSelect(false)}
      sx={{
        position: "relative",
        bgcolor: "background.paper",
        borderRadius: 2,
        p: 1.5,
        cursor: "pointer",
        boxShadow: 1,
        borderLeft: selected ? "3px solid" : "3px solid transparent",
        borderLeftColor: selected ? "primary.main" : "transparent",
        transform: CSS.Transform.toString(transform),
        transition,
        opacity: isDragging ? 0.7 : 1,
        zIndex: isDragging ? 2 : undefined,
      }}
    >
      <Box sx={{ display: "flex", alignItems: "center", gap: 0.5 }}>
        {batchMode && <Checkbox size="small" checked={checked} onClick={(e) => e.stopPropagation()} onChange={props.onCheck} sx={{ p: 0.25 }} />}
        <Box {...attributes} {...listeners} data-testid="drag-handle" onClick={(e) => e.stopPropagation()} sx={{ display: "flex", cursor: "grab", color: "text.secondary" }}>
          <DragIndicatorRoundedIcon fontSize="small" />
        </Box>
        <Tooltip title={item.name ?? "Profile"}>
          <Typography noWrap sx={{ fontSize: 18, fontWeight: 600, flex: 1, minWidth: 0 }}>{item.name ?? "Profile"}</Typography>
        </Tooltip>
        {remote && (
          <Tooltip title={t("shared.actions.refresh")}>
            <span>
              <IconButton
                size="small"
                aria-label={t("shared.actions.refresh")}
                disabled={updating}
                onClick={(e) => {
                  e.stopPropagation();
                  if (!activating) void update();
                }}
                sx={updating ? { animation: "profile-spin 1s linear infinite", "@keyframes profile-spin": { to: { transform: "rotate(360deg)" } } } : undefined}
              >
                <RefreshRoundedIcon fontSize="small" />
              </IconButton>
            </span>
          </Tooltip>
        )}
      </Box>

      <Box sx={{ display: "flex", alignItems: "center", justifyContent: "space-between", gap: 1, minHeight: 24, color: "text.secondary", fontSize: 14 }}>
        {item.desc ? (
          <Typography noWrap sx={{ fontSize: 14 }}>{item.desc}</Typography>
        ) : remote ? (
          <Tooltip title={`${t("shared.labels.from")} ${host ?? "local file"}`}>
            <Typography noWrap sx={{ fontSize: 14 }}>{host ?? "local file"}</Typography>
          </Tooltip>
        ) : (
          <span />
        )}
        {remote && (
          <Tooltip
            title={
              showNext ? (
                t("profiles.components.profileItem.tooltips.showLast")
              ) : (
                <span style={{ whiteSpace: "pre-line" }}>
                  {`${t("shared.labels.updateTime")}: ${day(item.updated)}\n${t("profiles.components.profileItem.tooltips.showNext")}`}
                </span>
              )
            }
          >
            <Typography
              data-testid="update-time"
              noWrap
              onClick={(e) => {
                e.stopPropagation();
                setShowNext((s) => !s);
              }}
              sx={{ fontSize: 14, flexShrink: 0, "&:hover": { textDecoration: "underline dashed" } }}
            >
              {showNext ? nextText : item.updated ? dayjs(item.updated * 1000).fromNow() : ""}
            </Typography>
          </Tooltip>
        )}
      </Box>

      <Box sx={{ display: "flex", justifyContent: "space-between", fontSize: 13, color: "text.secondary", minHeight: 20 }}>
        {extra ? (
          <>
            <Tooltip title={t("shared.labels.usedTotal")}>
              <span data-testid="traffic">{`${bytes((extra.upload ?? 0) + (extra.download ?? 0))} / ${bytes(extra.total ?? 0)}`}</span>
            </Tooltip>
            <Tooltip title={t("shared.labels.expireTime")}>
              <span data-testid="expire">{day(extra.expire)}</span>
            </Tooltip>
          </>
        ) : (
          <Tooltip title={t("shared.labels.updateTime")}>
            <span>{day(item.updated)}</span>
          </Tooltip>
        )}
      </Box>
      <LinearProgress
        variant="determinate"
        data-testid="usage-bar"
        data-value={bar ?? ""}
        value={bar ?? 0}
        sx={{ mt: 0.5, borderRadius: 1, visibility: bar === null ? "hidden" : "visible" }}
      />

      {activating && (
        <Box sx={{ position: "absolute", inset: 0, borderRadius: 2, backdropFilter: "blur(2px)", display: "flex", alignItems: "center", justifyContent: "center" }}>
          <CircularProgress size={20} />
        </Box>
      )}

      <Menu
        open={!!menu}
        anchorReference="anchorPosition"
        anchorPosition={menu ?? undefined}
        onClose={() => setMenu(null)}
        onClick={(e) => e.stopPropagation()}
        onContextMenu={(e) => {
          e.preventDefault();
          setMenu(null);
        }}
      >
        {entries
          .filter((e) => e.show)
          .map((e) => (
            <MenuItem key={e.key} data-entry={e.key} disabled={e.enabled === false} onClick={pick(e.run)} sx={e.danger ? { color: "error.main" } : undefined}>
              {e.label}
            </MenuItem>
          ))}
      </Menu>

      <Box onClick={(e) => e.stopPropagation()} onContextMenu={(e) => e.stopPropagation()}>
        {open === "file" && (
          <ProfileFileEditor uid={uid} path={`profile:${uid}.yaml`} language="yaml" onSaved={props.onSaved} onClose={close} />
        )}
        {open === "merge" && (
          <ProfileFileEditor uid={companion("merge")} path={`merge:${companion("merge")}.yaml`} language="yaml" stage="profileMerge"
            title={t("profiles.components.menu.extendConfig")} onSaved={props.onSaved} onClose={close} />
        )}
        {open === "script" && (
          <ProfileFileEditor uid={companion("script")} path={`script:${companion("script")}.js`} language="javascript" stage="profileScript"
            title={t("profiles.components.menu.extendScript")} onSaved={props.onSaved} onClose={close} />
        )}
        {open === "rules" && (
          <RulesEditorViewer profileUid={uid} property={companion("rules")} mergeUid={companion("merge")} groupsUid={companion("groups")}
            onSave={props.onSaved} onClose={close} />
        )}
        {open === "proxies" && <ProxiesEditorViewer profileUid={uid} property={companion("proxies")} onSave={props.onSaved} onClose={close} />}
        {open === "groups" && (
          <GroupsEditorViewer profileUid={uid} property={companion("groups")} mergeUid={companion("merge")} proxiesUid={companion("proxies")}
            onSave={props.onSaved} onClose={close} />
        )}
        {open === "qr" && (
          <Dialog open onClose={close}>
            <DialogTitle>{t("profiles.modals.qrViewer.title")}</DialogTitle>
            <DialogContent>
              <Box data-testid="qr-code" data-payload={qrPayload(item.url ?? "", item.name ?? "")} sx={{ bgcolor: "#fff", p: 2, display: "inline-flex" }}>
                <QRCodeSVG value={qrPayload(item.url ?? "", item.name ?? "")} size={256} level="M" />
              </Box>
            </DialogContent>
            <DialogActions>
              <Button onClick={close}>{t("shared.actions.close")}</Button>
            </DialogActions>
          </Dialog>
        )}
        {open === "delete" && (
          <Dialog open onClose={close} PaperProps={{ sx: { width: narrow ? 320 : 420 } }}>
            <DialogTitle>{t("profiles.modals.confirmDelete.title")}</DialogTitle>
            <DialogContent>{t("profiles.modals.confirmDelete.message")}</DialogContent>
            <DialogActions>
              <Button onClick={close} variant="outlined">{t("shared.actions.cancel")}</Button>
              <Button
                onClick={() => {
                  close();
                  props.onDelete();
                }}
                variant="contained"
                color="error"
              >
                {t("shared.actions.confirm")}
              </Button>
            </DialogActions>
          </Dialog>
        )}
      </Box>
    </Box>
  );
}

// The profiles page: importing by URL, by dropped YAML files or through the form; the sortable card
// grid with switching through the switch queue; Update All, Reactivate, delete and batch delete;
// the global Merge and Script cards; the read-only runtime configuration view.
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { Box, Button, CircularProgress, Divider, IconButton, InputAdornment, TextField, Tooltip, Typography } from "@mui/material";
import CheckBoxOutlineBlankRoundedIcon from "@mui/icons-material/CheckBoxOutlineBlankRounded";
import CheckBoxRoundedIcon from "@mui/icons-material/CheckBoxRounded";
import ClearRoundedIcon from "@mui/icons-material/ClearRounded";
import ContentPasteRoundedIcon from "@mui/icons-material/ContentPasteRounded";
import DeleteSweepRoundedIcon from "@mui/icons-material/DeleteSweepRounded";
import DoneAllRoundedIcon from "@mui/icons-material/DoneAllRounded";
import IndeterminateCheckBoxRoundedIcon from "@mui/icons-material/IndeterminateCheckBoxRounded";
import LibraryAddCheckRoundedIcon from "@mui/icons-material/LibraryAddCheckRounded";
import LocalFireDepartmentRoundedIcon from "@mui/icons-material/LocalFireDepartmentRounded";
import RefreshRoundedIcon from "@mui/icons-material/RefreshRounded";
import TextSnippetOutlinedIcon from "@mui/icons-material/TextSnippetOutlined";
import WarningAmberRoundedIcon from "@mui/icons-material/WarningAmberRounded";
import { DndContext, KeyboardSensor, PointerSensor, closestCenter, useSensor, useSensors, type DragEndEvent } from "@dnd-kit/core";
import { SortableContext, rectSortingStrategy, sortableKeyboardCoordinates } from "@dnd-kit/sortable";
import { useLocation } from "react-router-dom";
import { useTranslation } from "react-i18next";

import { BasePage } from "@/components/base";
import { RuntimeConfigViewer, type RuntimeConfigViewerRef } from "@/components/editor";
import { useProfileUpdates, useSetProfileLoading } from "@/services/app-store";
import { useCachedQuery } from "@/services/cache";
import * as cmds from "@/services/cmds";
import { invoke } from "@/services/ipc";
import { closeAllConnections } from "@/services/mihomo";
import { runMutation, useLockFn } from "@/services/mutation";
import { errorText, showNotice } from "@/services/notice";
import { currentWindow } from "@/services/window";
import { fileNameOf, isImportUrl, isRemote, isYamlPath, shownItems } from "@/features/profiles/api/profile-rules";
import { ProfileSwitchQueue } from "@/features/profiles/api/switch-queue";
import { REFETCH_THROTTLE_MS, throttle, updateAll } from "@/features/profiles/api/update-all";
import { GlobalEnhanceCard } from "@/features/profiles/components/GlobalEnhanceCard";
import { ProfileCard } from "@/features/profiles/components/ProfileCard";
import { ProfileViewer, type ProfileViewerRef } from "@/features/profiles/components/ProfileViewer";
import { useProfiles } from "@/features/profiles/hooks/use-profiles";

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export interface DragDropPayload {
  type?: string;
  paths?: string[];
}

/** Dropped files: each YAML file becomes a local profile, in order; then the profiles are enhanced once. */
export async function importDroppedFiles(
  paths: string[],
  io: { readText: (path: string) => Promise<string>; create: (name: string, text: string) => Promise<unknown>; refetch: () => Promise<unknown>; enhance: () => Promise<unknown> },
) {
  try {
    for (const path of paths) {
      if (!isYamlPath(path)) {
        showNotice.error("profiles.page.feedback.errors.onlyYaml");
        continue;
      }
      const text = await io.readText(path);
      await io.create(fileNameOf(path), text);
      await io.refetch();
    }
    await io.enhance();
  } catch (e) {
    // A failing read or creation ends this drop; it is not shown.
    console.warn("[Profiles] dropped file import stopped:", e);
  }
}

export function ProfilesPage() {
  const { t } = useTranslation();
  const location = useLocation();
  const { profiles, patchProfiles, mutateProfiles, error, isStale } = useProfiles();
  const logs = useCachedQuery({ queryKey: ["getRuntimeLogs"], queryFn: cmds.getRuntimeLogs, refetchOnWindowFocus: false });
  const { loading: updating, updateRevisions, timerRevisions } = useProfileUpdates();
  const setLoading = useSetProfileLoading();
  const runtimeViewer = useRef<RuntimeConfigViewerRef>(null);
  const viewer = useRef<ProfileViewerRef>(null);

  const [url, setUrl] = useState("");
  const [importing, setImporting] = useState(false);
  const [activating, setActivating] = useState<string[]>([]);
  const [target, setTarget] = useState<string | null>(null);
  const [overlay, setOverlay] = useState<string | null>(null);
  const [batch, setBatch] = useState(false);
  const [checked, setChecked] = useState<Set<string>>(new Set());
  const [gridRevision, setGridRevision] = useState(0);

  const items = useMemo(() => shownItems(profiles), [profiles]);
  const current = profiles?.current ?? null;

  const refetchLogs = useCallback(() => logs.mutate().catch(() => undefined), [logs]);
  const latest = useRef({ patchProfiles, refetchLogs, t });
  latest.current = { patchProfiles, refetchLogs, t };

  const queue = useMemo(
    () =>
      new ProfileSwitchQueue({
        switchTo: (uid) => latest.current.patchProfiles({ current: uid }),
        afterValid: () => {
          void latest.current.refetchLogs();
          closeAllConnections().catch(() => undefined);
        },
        notifySwitched: () => showNotice.success("profiles.page.feedback.notifications.profileSwitched", 1000),
        notifyBusy: () => showNotice.info("profiles.page.feedback.notifications.switchBusy", 2000),
        showError: (e) => showNotice.error(e, 4000),
        onTarget: setTarget,
        onOverlay: setOverlay,
      }),
    [],
  );
  useEffect(() => () => queue.dispose(), [queue]);
  useEffect(() => queue.setCurrent(current), [queue, current]);

  const reactivateNow = async (notify: boolean) => {
    if (queue.busy) {
      console.debug("[Profiles] reactivate skipped: a switch runs");
      return;
    }
    if (current) setActivating([current]);
    try {
      const { value: ok } = await runMutation(() => cmds.enhanceProfiles(), { id: "enhance-profiles", errorNotice: false });
      if (!ok) return;
      await refetchLogs();
      if (notify) showNotice.success("profiles.page.feedback.notifications.profileReactivated", 1000);
    } catch (e) {
      showNotice.error(e, 3000);
    } finally {
      setActivating([]);
    }
  };
  const reactivate = useLockFn(reactivateNow);

  const postImportRefresh = async () => {
    try {
      await mutateProfiles();
      await sleep(200);
      await reactivate(false);
    } catch (e) {
      await sleep(200);
      console.warn("[Profiles] post-import refresh failed:", e);
      try {
        await mutateProfiles(await cmds.getProfiles(), false);
        await reactivate(false);
        showNotice.error("profiles.page.feedback.notifications.importNeedsRefresh", 3000);
      } catch {
        showNotice.error("profiles.page.feedback.notifications.importSuccess", 5000);
      }
    }
  };

  const importUrl = async () => {
    const text = url.trim();
    if (!text || importing) return;
    if (!isImportUrl(text)) {
      showNotice.error("profiles.page.feedback.errors.invalidUrl");
      return;
    }
    setImporting(true);
    try {
      await runMutation(() => cmds.importProfile(text), { id: "import-profile", errorNotice: false });
      showNotice.success("shared.feedback.notifications.importSuccess");
      setUrl("");
      await postImportRefresh();
    } catch (e) {
      if (errorText(e).toLowerCase().includes("legacy tls")) {
        showNotice.error(e);
        return;
      }
      showNotice.info("profiles.page.feedback.notifications.importRetry");
      try {
        await runMutation(() => cmds.importProfile(text, { with_proxy: false, self_proxy: true }), { id: "import-profile", errorNotice: false });
        showNotice.success("shared.feedback.notifications.importWithClashProxy");
        setUrl("");
        await postImportRefresh();
      } catch (again) {
        showNotice.error("profiles.page.feedback.notifications.importFail", again);
      }
    } finally {
      setImporting(false);
    }
  };

  // Dropped files, while the page is shown.
  const dropIo = useRef({ mutateProfiles });
  dropIo.current = { mutateProfiles };
  useEffect(() => {
    let gone = false;
    const off = currentWindow.onDragDrop((payload) => {
      if (gone || payload?.type !== "drop") return;
      void importDroppedFiles(payload.paths ?? [], {
        readText: (path) => invoke<string>("plugin:fs|read_text_file", { path }),
        create: (name, text) =>
          runMutation(() => cmds.createProfile({ type: "local", name, desc: "", url: "", option: { with_proxy: false, self_proxy: false } }, text), {
            id: "create-profile",
            errorNotice: false,
          }),
        refetch: () => dropIo.current.mutateProfiles(),
        enhance: () => runMutation(() => cmds.enhanceProfiles(), { id: "enhance-profiles", errorNotice: false }),
      });
    });
    return () => {
      gone = true;
      void off.then((f) => f());
    };
  }, []);

  // A navigation that names a profile switches to it.
  const navCurrent = (location.state as { current?: string } | null)?.current;
  useEffect(() => {
    if (!navCurrent) return;
    void mutateProfiles().then(() => queue.request(navCurrent, false, false));
  }, [navCurrent, mutateProfiles, queue]);

  const runUpdateAll = useLockFn(async () => {
    const uids = items.filter((p) => isRemote(p) && p.uid && !updating.has(p.uid)).map((p) => p.uid!);
    if (uids.length === 0) return;
    setLoading(uids, true);
    const refetch = throttle(() => void mutateProfiles(), REFETCH_THROTTLE_MS);
    try {
      await updateAll(uids, (uid) => runMutation(() => cmds.updateProfile(uid), { id: `update-profile:${uid}`, errorNotice: false }), refetch);
    } finally {
      refetch.cancel();
      setLoading(uids, false);
      await mutateProfiles();
    }
  });

  const deleteOne = useLockFn(async (uid: string) => {
    const wasCurrent = uid === current;
    if (wasCurrent && current) setActivating([current]);
    try {
      await runMutation(() => cmds.deleteProfile(uid), { id: "delete-profile", errorNotice: false });
      await mutateProfiles();
      await refetchLogs();
      if (wasCurrent) await reactivateNow(false);
    } catch (e) {
      showNotice.error(e);
    } finally {
      setActivating([]);
    }
  });

  const deleteSelected = useLockFn(async () => {
    const uids = [...checked];
    if (uids.length === 0) return;
    const hadCurrent = !!current && checked.has(current);
    if (hadCurrent && current) setActivating([current]);
    try {
      for (const uid of uids) await runMutation(() => cmds.deleteProfile(uid), { id: "delete-profile", errorNotice: false });
      await mutateProfiles();
      await refetchLogs();
      if (hadCurrent) await reactivateNow(false);
      setChecked(new Set());
      setBatch(false);
      showNotice.success("profiles.page.feedback.notifications.batchDeleted", { count: uids.length });
    } catch (e) {
      showNotice.error(e);
    } finally {
      setActivating([]);
    }
  });

  const forceRefresh = useLockFn(async () => {
    try {
      await Promise.all([refetchLogs(), mutateProfiles()]);
      await sleep(500);
      await reactivateNow(false);
      showNotice.success("profiles.page.feedback.notices.forceRefreshCompleted", 2000);
    } catch (e) {
      showNotice.error("profiles.page.feedback.notices.emergencyRefreshFailed", { message: errorText(e) }, 4000);
    }
  });

  const sensors = useSensors(useSensor(PointerSensor), useSensor(KeyboardSensor, { coordinateGetter: sortableKeyboardCoordinates }));
  const onDragEnd = async (e: DragEndEvent) => {
    const { active, over } = e;
    if (!over || !active.data.current?.sortable) return;
    const from = active.data.current.sortable.index as number;
    const to = (over.data.current?.sortable?.index as number | undefined) ?? items.findIndex((p) => p.uid === over.id);
    if (from < 0 || to < 0 || from >= items.length || to >= items.length || from === to) return;
    try {
      await runMutation(() => cmds.reorderProfile(items[from].uid!, items[to].uid!), { id: "reorder-profile", errorNotice: false });
      await mutateProfiles();
    } catch (err) {
      setGridRevision((n) => n + 1);
      showNotice.error(err);
    }
  };

  const savedFile = (uid: string | undefined) => (before: string, after: string) => {
    if (before !== after && uid && uid === current) void reactivate(false);
  };
  const savedGlobal = (before: string, after: string) => {
    if (before !== after) void reactivate(false);
  };

  const allChecked = items.length > 0 && items.every((p) => checked.has(p.uid ?? ""));
  const someChecked = items.some((p) => checked.has(p.uid ?? ""));
  const toggle = (uid: string) =>
    setChecked((s) => {
      const n = new Set(s);
      if (n.has(uid)) n.delete(uid);
      else n.add(uid);
      return n;
    });

  const iconButton = (label: string, icon: JSX.Element, onClick: () => void, extra: { color?: "primary" | "warning"; disabled?: boolean; sx?: object } = {}) => (
    <Tooltip title={label} key={label}>
      <span>
        <IconButton size="small" color={extra.color ?? "inherit"} aria-label={label} disabled={extra.disabled} onClick={onClick} sx={extra.sx}>
          {icon}
        </IconButton>
      </span>
    </Tooltip>
  );

  const header = batch ? (
    <Box sx={{ display: "flex", alignItems: "center", gap: 1 }}>
      {iconButton(
        t(allChecked ? "profiles.page.batch.actions.deselectAll" : "profiles.page.batch.actions.selectAll"),
        allChecked ? <CheckBoxRoundedIcon /> : someChecked ? <IndeterminateCheckBoxRoundedIcon /> : <CheckBoxOutlineBlankRoundedIcon />,
        () => setChecked(allChecked ? new Set() : new Set(items.map((p) => p.uid!))),
      )}
      {iconButton(t("profiles.page.batch.actions.delete"), <DeleteSweepRoundedIcon />, () => void deleteSelected(), { disabled: checked.size === 0 })}
      <Button size="small" variant="outlined" startIcon={<DoneAllRoundedIcon />} onClick={() => (setBatch(false), setChecked(new Set()))}>
        {t("profiles.page.batch.actions.done")}
      </Button>
      <Typography data-testid="batch-summary" sx={{ fontSize: 14 }}>
        {`${t("profiles.page.batch.summary.selected", { count: checked.size })} ${t("profiles.page.batch.summary.items", { total: items.length, count: items.length })}`}
      </Typography>
    </Box>
  ) : (
    <Box sx={{ display: "flex", alignItems: "center", gap: 0.5 }}>
      {iconButton(t("profiles.page.batch.title"), <LibraryAddCheckRoundedIcon />, () => setBatch(true))}
      {iconButton(t("profiles.page.actions.updateAll"), <RefreshRoundedIcon />, () => void runUpdateAll())}
      {iconButton(t("profiles.page.actions.viewRuntimeConfig"), <TextSnippetOutlinedIcon />, () => runtimeViewer.current?.open())}
      {iconButton(t("profiles.page.actions.reactivate"), <LocalFireDepartmentRoundedIcon />, () => void reactivate(true), { color: "primary" })}
      {(error || isStale) &&
        iconButton(t("profiles.page.feedback.tooltips.forceRefreshStaleData"), <WarningAmberRoundedIcon />, () => void forceRefresh(), {
          color: "warning",
          sx: { animation: "stale-pulse 2s infinite", "@keyframes stale-pulse": { "0%, 100%": { opacity: 1 }, "50%": { opacity: 0.5 } } },
        })}
    </Box>
  );

  const onImportKey = (e: KeyboardEvent) => {
    if (e.key === "Enter" && !e.nativeEvent.isComposing && url && !importing) void importUrl();
  };

  const pasteUrl = async () => {
    try {
      const text = await cmds.readClipboardText();
      if (text) setUrl(text);
    } catch (e) {
      showNotice.error(e);
    }
  };

  const scriptLogs = (logs.data?.Script ?? []) as [string, string][];

  return (
    <BasePage full title={t("profiles.page.title")} header={header}>
      <Box sx={{ display: "flex", flexDirection: "column", height: "100%" }}>
        <Box sx={{ display: "flex", gap: 1, p: "10px 10px 6px" }}>
          <TextField
            size="small"
            fullWidth
            value={url}
            placeholder={t("profiles.page.importForm.placeholder")}
            onChange={(e) => setUrl(e.target.value)}
            onKeyDown={onImportKey}
            inputProps={{ "data-testid": "import-url" }}
            InputProps={{
              endAdornment: (
                <InputAdornment position="end">
                  {url ? (
                    <IconButton size="small" aria-label={t("shared.actions.clear")} onClick={() => setUrl("")}>
                      <ClearRoundedIcon fontSize="small" />
                    </IconButton>
                  ) : (
                    <IconButton size="small" aria-label={t("profiles.page.importForm.actions.paste")} onClick={() => void pasteUrl()}>
                      <ContentPasteRoundedIcon fontSize="small" />
                    </IconButton>
                  )}
                </InputAdornment>
              ),
            }}
          />
          <Button variant="contained" disabled={!url || importing} onClick={() => void importUrl()} startIcon={importing ? <CircularProgress size={14} /> : undefined}>
            {t("profiles.page.actions.import")}
          </Button>
          <Button variant="contained" onClick={() => viewer.current?.create()}>
            {t("shared.actions.new")}
          </Button>
        </Box>
        <Box sx={{ flex: 1, overflowY: "auto", p: "4px 10px 10px" }}>
          <DndContext key={gridRevision} sensors={sensors} collisionDetection={closestCenter} onDragEnd={(e) => void onDragEnd(e)}>
            <SortableContext items={items.map((p) => p.uid!)} strategy={rectSortingStrategy}>
              <Box
                data-testid="profile-grid"
                sx={{ display: "grid", gridTemplateColumns: "repeat(auto-fill, minmax(clamp(260px, calc((100% - 24px) / 4), 480px), 1fr))", gap: 1 }}
              >
                {items.map((item, index) => (
                  <ProfileCard
                    key={item.uid ?? index}
                    item={item}
                    selected={(target ?? current) === item.uid}
                    activating={activating.includes(item.uid ?? "") || overlay === item.uid}
                    batchMode={batch}
                    checked={checked.has(item.uid ?? "")}
                    timerRevision={timerRevisions[item.uid ?? ""] ?? 0}
                    updateRevision={updateRevisions[item.uid ?? ""] ?? 0}
                    onSelect={(force) => void queue.request(item.uid!, true, force)}
                    onEdit={() => viewer.current?.edit(item)}
                    onSaved={savedFile(item.uid)}
                    onDelete={() => (batch ? toggle(item.uid!) : void deleteOne(item.uid!))}
                    onCheck={() => toggle(item.uid!)}
                    refetch={mutateProfiles}
                  />
                ))}
              </Box>
            </SortableContext>
          </DndContext>
          <Divider sx={{ my: 1.5 }} />
          <Box sx={{ display: "grid", gridTemplateColumns: { xs: "1fr", sm: "1fr 1fr" }, gap: 1 }}>
            <GlobalEnhanceCard uid="Merge" onSaved={savedGlobal} />
            <GlobalEnhanceCard uid="Script" entries={scriptLogs} onSaved={savedGlobal} />
          </Box>
        </Box>
      </Box>
      <RuntimeConfigViewer ref={runtimeViewer} />
      <ProfileViewer
        ref={viewer}
        current={current}
        onChange={(editedCurrent) => {
          void mutateProfiles();
          if (editedCurrent) void reactivate(false);
        }}
      />
    </BasePage>
  );
}

// The frame the rules, proxies and groups editors share: the companion file's three lists with the
// text written from them at the page's next idle moment, the switch to the text itself and back,
// the searchable list of every entry in its final order (drag within prepend or append, remove,
// mark a profile entry for deletion), and the save. A save the back end refuses keeps the dialog
// open with the edited lists and text, so the work is not lost; its notice says why.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Box, Button, Dialog, DialogActions, DialogContent, DialogTitle, IconButton, alpha, useTheme } from "@mui/material";
import DeleteForeverRoundedIcon from "@mui/icons-material/DeleteForeverRounded";
import UndoRoundedIcon from "@mui/icons-material/UndoRounded";
import { DndContext, PointerSensor, closestCenter, useSensor, useSensors, type DragEndEvent } from "@dnd-kit/core";
import { SortableContext, useSortable, verticalListSortingStrategy } from "@dnd-kit/sortable";
import { CSS } from "@dnd-kit/utilities";
import { useTranslation } from "react-i18next";

import { SearchBox, VirtualList } from "@/components/base";
import { CodeEditor, baseEditorOptions } from "@/components/editor";
import * as cmds from "@/services/cmds";
import { useLockFn } from "@/services/mutation";
import { showNotice } from "@/services/notice";
import { saveProfileText } from "@/features/profiles/api/save-profile-file";
import { idleScheduler, parseYamlSafe, seqMapOf, writeSeqMap, type SeqMap } from "@/features/profiles/api/seq-map";

export type Category = "prepend" | "original" | "append";

export interface SeqMapEditor<T> {
  loading: boolean;
  loadedText: string;
  text: string;
  visual: boolean;
  lists: SeqMap<T>;
  setLists: (update: (lists: SeqMap<T>) => SeqMap<T>) => void;
}

/** The companion file's state: its texts, its lists and the idle-time writer that keeps the text in step. */
export function useSeqMapEditor<T>(uid: string, normalise: (m: SeqMap) => SeqMap<T>, onWriteError?: (e: unknown) => void) {
  const [loadedText, setLoadedText] = useState("");
  const [text, setText] = useState("");
  const [visual, setVisual] = useState(true);
  const [live, setLive] = useState(false);
  const [loading, setLoading] = useState(true);
  const [lists, setListsState] = useState<SeqMap<T>>({ prepend: [], append: [], delete: [] });
  const writer = useMemo(() => idleScheduler(), []);
  const latest = useRef({ normalise, onWriteError });
  latest.current = { normalise, onWriteError };

  const fill = useCallback(
    (source: string): boolean => {
      const map = seqMapOf(parseYamlSafe(source));
      if (!map) {
        setLive(false);
        setVisual(false);
        return false;
      }
      setListsState(latest.current.normalise(map));
      setLive(true);
      return true;
    },
    [],
  );

  useEffect(() => {
    let gone = false;
    setLoading(true);
    cmds.readProfileFile(uid).then(
      (t) => {
        if (gone) return;
        setLoadedText(t);
        setText(t);
        fill(t);
        setLoading(false);
      },
      (e) => {
        if (gone) return;
        showNotice.error(e);
        setLoading(false);
        fill("");
      },
    );
    return () => {
      gone = true;
    };
  }, [uid, fill]);

  // Every change of the lists (filling them too) rewrites the text at the next idle moment.
  useEffect(() => {
    if (!live) return;
    writer.schedule(() => {
      try {
        setText(writeSeqMap(lists as SeqMap));
      } catch (e) {
        console.error("[VisualEditor] writing the lists failed:", e);
        latest.current.onWriteError?.(e);
      }
    });
  }, [lists, live, writer]);
  useEffect(() => () => writer.cancel(), [writer]);

  const toAdvanced = () => setVisual(false);
  const toVisual = () => {
    if (fill(text)) setVisual(true);
  };

  return {
    state: { loading, loadedText, text, visual, lists, setLists: setListsState } as SeqMapEditor<T>,
    live,
    setText,
    setLoadedText,
    toAdvanced,
    toVisual,
  };
}

export interface EntryRow<T> {
  id: string;
  key: string;
  category: Category;
  item: T;
  deleted: boolean;
}

/** The list's rows: prepend, the profile's own entries, append; each filtered by the search. */
export function entryRows<T>(lists: SeqMap<T>, original: T[], keyOf: (item: T) => string | null, match: (key: string) => boolean): EntryRow<T>[] {
  const rows: EntryRow<T>[] = [];
  const add = (category: Category, items: T[]) => {
    for (const item of items) {
      const key = keyOf(item);
      if (key === null || !match(key)) continue;
      rows.push({ id: `${category}:${key}`, key, category, item, deleted: category === "original" && lists.delete.includes(key) });
    }
  };
  add("prepend", lists.prepend);
  add("original", original);
  add("append", lists.append);
  return rows;
}

/** Moves an entry within its own list, by the old and new position among the shown rows of its category. */
export function moveWithin<T>(list: T[], keyOf: (item: T) => string | null, shownKeys: string[], from: number, to: number): T[] {
  const fromKey = shownKeys[from];
  const toKey = shownKeys[to];
  const a = list.findIndex((i) => keyOf(i) === fromKey);
  const b = list.findIndex((i) => keyOf(i) === toKey);
  if (a < 0 || b < 0 || a === b) return list;
  const next = [...list];
  const [moved] = next.splice(a, 1);
  next.splice(b, 0, moved);
  return next;
}

function SortableRow({ id, disabled, children, sx }: { id: string; disabled: boolean; children: ReactNode; sx: object }) {
  const { attributes, listeners, setNodeRef, transform, transition } = useSortable({ id, disabled });
  return (
    <Box ref={setNodeRef} sx={{ ...sx, transform: CSS.Transform.toString(transform), transition }} {...attributes} {...(disabled ? {} : listeners)}>
      {children}
    </Box>
  );
}

export interface VisualEditorFrameProps<T> {
  title: ReactNode;
  uid: string;
  editor: ReturnType<typeof useSeqMapEditor<T>>;
  original: T[];
  keyOf: (item: T) => string | null;
  /** The row's content: title (struck through when marked) and its extras. */
  renderRow: (row: EntryRow<T>) => ReactNode;
  /** Extra buttons of a prepend or append row (the rules editor's move to the other end). */
  rowActions?: (row: EntryRow<T>) => ReactNode;
  /** The text Save writes; the editor's `text` when not given. */
  textToSave?: () => string;
  form: ReactNode;
  onSave?: (before: string, after: string) => void;
  onClose: () => void;
}

export function VisualEditorFrame<T>(props: VisualEditorFrameProps<T>) {
  const { title, uid, editor, original, keyOf, renderRow, rowActions, form, onClose } = props;
  const { t } = useTranslation();
  const theme = useTheme();
  const dark = theme.palette.mode === "dark";
  const [match, setMatch] = useState<(s: string) => boolean>(() => () => true);
  const { lists, setLists, visual, text, loadedText } = editor.state;
  const rows = useMemo(() => entryRows(lists, original, keyOf, match), [lists, original, keyOf, match]);
  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: 4 } }));

  const toggle = (row: EntryRow<T>) => {
    if (row.category === "original")
      setLists((l) => ({ ...l, delete: l.delete.includes(row.key) ? l.delete.filter((d) => d !== row.key) : [...l.delete, row.key] }));
    else {
      const category = row.category;
      setLists((l) => ({ ...l, [category]: l[category].filter((i) => keyOf(i) !== row.key) }));
    }
  };

  const onDragEnd = ({ active, over }: DragEndEvent) => {
    if (!over) return;
    const from = rows.find((r) => r.id === active.id);
    const to = rows.find((r) => r.id === over.id);
    if (!from || !to || from.category !== to.category || from.category === "original") return;
    const category = from.category;
    const shown = rows.filter((r) => r.category === category).map((r) => r.key);
    setLists((l) => ({ ...l, [category]: moveWithin(l[category] as T[], keyOf, shown, shown.indexOf(from.key), shown.indexOf(to.key)) }));
  };

  const save = useLockFn(async () => {
    try {
      // In the visual view the lists are what the user sees: their text is written now, since the
      // idle-time writer may not have run since the last change.
      const saved = props.textToSave ? props.textToSave() : visual && editor.live ? writeSeqMap(lists as SeqMap) : text;
      if (!(await saveProfileText(uid, saved))) return;
      showNotice.success("shared.feedback.notifications.saved");
      props.onSave?.(loadedText, saved);
      onClose();
    } catch (e) {
      showNotice.error(e);
    }
  });

  const options = useMemo(() => ({ ...baseEditorOptions(), automaticLayout: true }), []);
  const rowColour = (row: EntryRow<T>) =>
    row.deleted
      ? alpha(theme.palette.error.main, 0.3)
      : row.category === "original"
        ? dark ? alpha(theme.palette.background.paper, 0.3) : alpha(theme.palette.grey[500], 0.3)
        : alpha(theme.palette.success.main, 0.3);

  return (
    <Dialog open onClose={onClose} maxWidth="xl" fullWidth disableEnforceFocus={!visual}>
      <DialogTitle sx={{ display: "flex", justifyContent: "space-between", alignItems: "center" }}>
        {title}
        <Button variant="contained" size="small" onClick={() => (visual ? editor.toAdvanced() : editor.toVisual())}>
          {t(visual ? "shared.editorModes.advanced" : "shared.editorModes.visualization")}
        </Button>
      </DialogTitle>
      <DialogContent sx={{ height: "calc(100vh - 185px)", display: "flex", gap: 2 }} data-testid="visual-editor" data-mode={visual ? "visual" : "advanced"}>
        {visual ? (
          <>
            <Box sx={{ width: "50%", overflowY: "auto", pt: 1, display: "flex", flexDirection: "column", gap: 1.5 }}>{form}</Box>
            <Box sx={{ width: "50%", display: "flex", flexDirection: "column", gap: 1, pt: 1 }}>
              <SearchBox onSearch={(m) => setMatch(() => m)} />
              <DndContext sensors={sensors} collisionDetection={closestCenter} onDragEnd={onDragEnd}>
                <SortableContext items={rows.map((r) => r.id)} strategy={verticalListSortingStrategy}>
                  <VirtualList
                    count={rows.length}
                    estimateSize={56}
                    overscan={15}
                    getItemKey={(i) => rows[i].id}
                    style={{ flex: 1 }}
                    renderItem={(i) => {
                      const row = rows[i];
                      return (
                        <Box sx={{ pb: 1 }}>
                          <SortableRow
                            id={row.id}
                            disabled={row.category === "original"}
                            sx={{ display: "flex", alignItems: "center", gap: 1, px: 1.5, py: 1, borderRadius: 1, bgcolor: rowColour(row), minHeight: 40 }}
                          >
                            <Box data-testid="entry-row" data-category={row.category} data-key={row.key} data-deleted={row.deleted ? "true" : "false"}
                              sx={{ flex: 1, minWidth: 0, display: "flex", alignItems: "center", gap: 1, textDecoration: row.deleted ? "line-through" : "none" }}>
                              {renderRow(row)}
                            </Box>
                            {row.category !== "original" && rowActions?.(row)}
                            <IconButton size="small" aria-label={row.category === "original" ? (row.deleted ? "restore" : "delete") : "remove"}
                              onPointerDown={(e) => e.stopPropagation()} onClick={() => toggle(row)}>
                              {row.deleted ? <UndoRoundedIcon fontSize="small" /> : <DeleteForeverRoundedIcon fontSize="small" />}
                            </IconButton>
                          </SortableRow>
                        </Box>
                      );
                    }}
                  />
                </SortableContext>
              </DndContext>
            </Box>
          </>
        ) : (
          <Box sx={{ flex: 1 }}>
            <CodeEditor language="yaml" value={text} theme={dark ? "dark" : "light"} options={options} onChange={editor.setText} />
          </Box>
        )}
      </DialogContent>
      <DialogActions>
        <Button variant="outlined" onClick={onClose}>{t("shared.actions.cancel")}</Button>
        <Button variant="contained" onClick={() => void save()}>{t("shared.actions.save")}</Button>
      </DialogActions>
    </Dialog>
  );
}

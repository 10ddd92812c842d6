// The editor dialog, its document state and the runtime configuration viewer, with the code editor
// replaced by a text area (the real one needs a browser; the Chromium checks drive it).
import { createRef } from "react";
import { beforeAll, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, renderHook, screen, waitFor } from "@testing-library/react";

import { EditorViewer, RuntimeConfigViewer, RUNTIME_YAML_ERROR_TEXT, useEditorDocument, workerKind, type RuntimeConfigViewerRef } from "@/components/editor";
import { setBridge } from "@/services/ipc";
import { getNotices } from "@/services/notice";
import { createCommandStub } from "@/services/stub";
import { changeLanguage, setCatalogLoaders } from "@/services/i18n";

beforeAll(async () => {
  setCatalogLoaders(import.meta.glob("../../../locales/*/*.json") as never);
  await changeLanguage("en");
});

vi.mock("@/components/editor/CodeEditor", () => ({
  EDITOR_FONT_FAMILY: "monospace",
  CodeEditor: (p: { value: string; onChange?: (v: string) => void; options?: { readOnly?: boolean } }) => (
    <textarea data-testid="code-editor" value={p.value} readOnly={p.options?.readOnly} onChange={(e) => p.onChange?.(e.target.value)} />
  ),
}));

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

const buttonNames = () => screen.queryAllByRole("button").map((b) => b.getAttribute("aria-label") ?? b.textContent);

describe("useEditorDocument", () => {
  it("loads on opening, tracks dirtiness against the loaded text and marks saves", async () => {
    const load = vi.fn(async () => "a: 1\n");
    const { result } = renderHook(() => useEditorDocument({ open: true, load }));
    expect(result.current.loading).toBe(true);
    await waitFor(() => expect(result.current.loading).toBe(false));
    expect(result.current).toMatchObject({ value: "a: 1\n", savedValue: "a: 1\n", dirty: false });
    act(() => result.current.setValue("a: 2\n"));
    expect(result.current.dirty).toBe(true);
    act(() => result.current.markSaved("a: 2\n"));
    expect(result.current.dirty).toBe(false);
  });

  it("drops a load that finishes after its dialog closed and reopened", async () => {
    const first = deferred<string>();
    const second = deferred<string>();
    const loads = [first, second];
    const load = vi.fn(() => loads.shift()!.promise);
    const { result, rerender } = renderHook(({ open }) => useEditorDocument({ open, load }), { initialProps: { open: true } });
    rerender({ open: false });
    rerender({ open: true });
    await act(async () => second.resolve("new"));
    await act(async () => first.resolve("old"));
    expect(result.current.value).toBe("new");
    expect(result.current.loading).toBe(false);
  });

  it("a failed load is shown and leaves an empty text that becomes dirty once typed", async () => {
    const load = () => Promise.reject({ code: "IO", detail: "gone" });
    const { result } = renderHook(() => useEditorDocument({ open: true, load }));
    await waitFor(() => expect(result.current.loading).toBe(false));
    expect(getNotices().map((n) => n.type)).toEqual(["error"]);
    expect(result.current.dirty).toBe(false);
    act(() => result.current.setValue("x"));
    expect(result.current.dirty).toBe(true);
  });

  it("reload sets both texts; its failure is shown and passed on", async () => {
    let text = "one";
    let fail = false;
    const load = async () => {
      if (fail) throw new Error("read failed");
      return text;
    };
    const { result } = renderHook(() => useEditorDocument({ open: true, load }));
    await waitFor(() => expect(result.current.value).toBe("one"));
    act(() => result.current.setValue("typed"));
    text = "two";
    await act(async () => expect(await result.current.reload()).toBe("two"));
    expect(result.current).toMatchObject({ value: "two", savedValue: "two", loading: false });
    fail = true;
    await act(async () => expect(result.current.reload()).rejects.toThrow("read failed"));
    expect(getNotices().some((n) => n.type === "error")).toBe(true);
  });
});

describe("EditorViewer", () => {
  const base = { open: true, value: "a: 1\n", language: "yaml" as const, onClose: () => {} };

  it("read-only shows only Close and the maximise button", () => {
    setBridge(createCommandStub({ "plugin:window|is_maximized": () => false }));
    render(<EditorViewer {...base} readOnly onResetToDefault={() => {}} />);
    expect(buttonNames()).toEqual(["Maximize", "Close"]);
  });

  it("editable offers Paste, Format, Reset to default, Cancel and Save; Save follows dirty", () => {
    setBridge(createCommandStub({ "plugin:window|is_maximized": () => false }));
    const { rerender } = render(<EditorViewer {...base} dirty={false} onResetToDefault={() => {}} />);
    expect(buttonNames()).toEqual(["Paste", "Format document", "Maximize", "Reset to default", "Cancel", "Save"]);
    expect((screen.getByRole("button", { name: "Save" }) as HTMLButtonElement).disabled).toBe(true);
    rerender(<EditorViewer {...base} dirty />);
    expect((screen.getByRole("button", { name: "Save" }) as HTMLButtonElement).disabled).toBe(false);
    expect(buttonNames()).not.toContain("Reset to default");
  });

  it.each([
    ["answers nothing", () => undefined, 1],
    ["answers false (a refused save)", () => false, 0],
    ["throws", () => Promise.reject({ code: "IO", detail: "disk full" }), 0],
  ])("Save closes when onSave %s", async (_what, onSave, closes) => {
    setBridge(createCommandStub({ "plugin:window|is_maximized": () => false }));
    const onClose = vi.fn();
    render(<EditorViewer {...base} dirty onSave={onSave} onClose={onClose} />);
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await act(async () => {});
    expect(onClose).toHaveBeenCalledTimes(closes);
  });

  it("a thrown save is shown and a second click while saving is ignored", async () => {
    setBridge(createCommandStub({ "plugin:window|is_maximized": () => false }));
    const gate = deferred<void>();
    const onSave = vi.fn(() => gate.promise);
    render(<EditorViewer {...base} dirty onSave={onSave} />);
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await act(async () => gate.reject({ code: "IO", detail: "disk full" }));
    expect(onSave).toHaveBeenCalledTimes(1);
    expect(getNotices().map((n) => n.type)).toEqual(["error"]);
  });
});

describe("RuntimeConfigViewer", () => {
  it.each([
    ["the configuration", () => "mode: rule\n", "mode: rule\n"],
    ["an empty answer", () => "", RUNTIME_YAML_ERROR_TEXT],
    ["a failure", () => Promise.reject({ code: "CORE", detail: "no runtime" }), RUNTIME_YAML_ERROR_TEXT],
  ])("shows %s read-only", async (_what, answer, shown) => {
    setBridge(createCommandStub({ get_runtime_yaml: answer, "plugin:window|is_maximized": () => false }));
    const ref = createRef<RuntimeConfigViewerRef>();
    render(<RuntimeConfigViewer ref={ref} />);
    act(() => ref.current!.open());
    await waitFor(() => expect((screen.getByTestId("code-editor") as HTMLTextAreaElement).value).toBe(shown));
    expect(screen.getByText("Read only")).toBeTruthy();
    expect(buttonNames()).toEqual(["Maximize", "Close"]);
  });
});

describe("language workers", () => {
  it.each([
    ["css", "css"], ["scss", "css"], ["less", "css"],
    ["javascript", "ts"], ["typescript", "ts"],
    ["yaml", "yaml"],
    ["json", "editor"], ["editorWorkerService", "editor"],
  ])("label %s uses the %s worker", (label, kind) => {
    expect(workerKind(label)).toBe(kind);
  });
});

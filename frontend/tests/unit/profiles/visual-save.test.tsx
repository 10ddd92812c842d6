// The visual editors' Save writes the lists as they are shown, even when the idle-time writer that
// keeps the text in step has not run since the last change (a busy page postpones idle callbacks).
import { afterEach, beforeAll, beforeEach, expect, it, vi } from "vitest";
import { cleanup, fireEvent, screen, waitFor } from "@testing-library/react";

import { RulesEditorViewer } from "@/features/profiles/components/RulesEditorViewer";
import { loadEnglish, mount } from "../settings/page-fixture";

beforeAll(loadEnglish);
beforeEach(() => {
  vi.stubGlobal("requestIdleCallback", () => 1);
  vi.stubGlobal("cancelIdleCallback", () => undefined);
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const FILES: Record<string, string> = {
  P: "rules:\n  - MATCH,DIRECT\n",
  R: "prepend:\n  - 'DOMAIN,a.example,DIRECT'\n  - 'DOMAIN,b.example,DIRECT'\nappend: []\ndelete: []\n",
};

it("Save right after a removal writes the list without the removed rule", async () => {
  const saved: string[] = [];
  const onClose = vi.fn();
  mount(<RulesEditorViewer profileUid="P" property="R" mergeUid="M" groupsUid="G" onClose={onClose} />, {
    read_profile_file: (a) => FILES[String((a as { index: string }).index)] ?? "",
    save_profile_file: (a) => {
      saved.push(String((a as { fileData: string }).fileData));
      return { status: "valid" };
    },
  });
  const row = await screen.findByText("a.example");
  const remove = row.closest("[data-testid=entry-row]")?.parentElement?.querySelector("button[aria-label=remove]");
  expect(remove).toBeTruthy();
  fireEvent.click(remove!);
  await waitFor(() => expect(screen.queryByText("a.example")).toBeNull());
  fireEvent.click(screen.getByRole("button", { name: "Save" }));
  await waitFor(() => expect(onClose).toHaveBeenCalled());
  expect(saved).toEqual(["prepend:\n  - 'DOMAIN,b.example,DIRECT'\nappend: []\ndelete: []\n"]);
});

import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { createTheme, ThemeProvider } from "@mui/material";
import { beforeAll, describe, expect, it, vi } from "vitest";

import { LazyTooltip } from "@/components/base";
import { DelayManager, type ProxyGroup } from "@/features/proxies";
import { DEFAULT_HEAD_STATE } from "@/features/proxies/api/head-state";
import { HeaderUpgrades } from "@/features/proxies/components/header-upgrades";
import { ListTranslationProvider, remembered } from "@/features/proxies/components/list-translation";
import { ProxyGroupHeader } from "@/features/proxies/components/ProxyGroupHeader";
import { ToolTemplates, type ToolMarkup } from "@/features/proxies/components/tool-markup";
import { changeLanguage, setCatalogLoaders } from "@/services/i18n";

beforeAll(async () => {
  setCatalogLoaders(import.meta.glob("../../../locales/*/*.json") as never);
  await changeLanguage("en");
});

const group: ProxyGroup = { name: "Auto", type: "URLTest", now: "HK", hidden: false, members: [{ kind: "node", name: "HK", recordId: "HK" }] } as ProxyGroup;
const actions = { setHead: () => {}, locate: () => {}, checkAll: () => {} };

// A header drawn plain (with the templates' markup, never made real by the queue) beside a real one.
function Headers({ upgrades }: { upgrades: HeaderUpgrades }) {
  const [markup, setMarkup] = useState<ToolMarkup | null>(null);
  const header = (id: string, plain: boolean) => (
    <div data-side={id}>
      <ProxyGroupHeader group={group} head={DEFAULT_HEAD_STATE} actions={actions} showIcon={false} toolsLeft={false} stuck={false}
        onToggle={() => {}} onSwapSides={() => {}} markup={plain ? markup : null} upgrades={plain ? upgrades : undefined} />
    </div>
  );
  return (
    <ThemeProvider theme={createTheme()}>
      <ToolTemplates onReady={setMarkup} />
      {header("real", false)}
      {markup && header("plain", true)}
    </ThemeProvider>
  );
}

const side = (name: string) => document.querySelector<HTMLElement>(`[data-side=${name}] [data-testid=proxy-group-header]`)!;
const buttons = (name: string) => [...side(name).querySelectorAll<HTMLButtonElement>(".group-tools > button")];

describe("group headers drawn plain first", () => {
  it("have the real header's markup, and become real when the pointer comes, the same to look at", async () => {
    render(<Headers upgrades={new HeaderUpgrades(() => true)} />);
    await screen.findAllByRole("button", { name: "Test delays" });
    expect(side("plain").outerHTML).toBe(side("real").outerHTML);
    const before = buttons("plain")[1];
    fireEvent.pointerEnter(side("plain"), { pointerType: "mouse" });
    expect(buttons("plain")[1]).not.toBe(before);
    expect(side("plain").outerHTML).toBe(side("real").outerHTML);
  });

  it("become real when the keyboard's focus comes, which stays on the same tool", async () => {
    render(<Headers upgrades={new HeaderUpgrades(() => true)} />);
    await screen.findAllByRole("button", { name: "Test delays" });
    const plain = buttons("plain")[2];
    act(() => plain.focus());
    const now = buttons("plain")[2];
    expect(now).not.toBe(plain);
    expect(document.activeElement).toBe(now);
  });

  it("a touch does not swap the buttons under the finger, and a tap on a plain button does its work", async () => {
    const setHead = vi.fn();
    const upgrades = new HeaderUpgrades(() => true);
    function One() {
      const [markup, setMarkup] = useState<ToolMarkup | null>(null);
      return (
        <ThemeProvider theme={createTheme()}>
          <ToolTemplates onReady={setMarkup} />
          {markup && (
            <div data-side="plain">
              <ProxyGroupHeader group={group} head={DEFAULT_HEAD_STATE} actions={{ ...actions, setHead }} showIcon={false} toolsLeft={false} stuck={false}
                onToggle={() => {}} onSwapSides={() => {}} markup={markup} upgrades={upgrades} />
            </div>
          )}
        </ThemeProvider>
      );
    }
    render(<One />);
    await screen.findByRole("button", { name: "Default order" });
    const sort = buttons("plain")[2];
    fireEvent.pointerEnter(side("plain"), { pointerType: "touch" });
    expect(buttons("plain")[2]).toBe(sort);
    fireEvent.click(sort);
    expect(setHead).toHaveBeenCalledWith("Auto", { open: true, sortType: 1 });
  });

  it("a group closed after a change of its tools still opens from them: the tools do not hold the open state", async () => {
    function Stateful() {
      const [head, setHeadState] = useState(DEFAULT_HEAD_STATE);
      const [own] = useState(() => ({ ...actions, setHead: (_: string, patch: Partial<typeof head>) => setHeadState((h) => ({ ...h, ...patch })) }));
      return (
        <ThemeProvider theme={createTheme()}>
          <div data-side="real" data-open={head.open} data-text={head.textState ?? ""}>
            <ProxyGroupHeader group={group} head={head} actions={own} showIcon={false} toolsLeft={false} stuck={false}
              onToggle={() => own.setHead("Auto", { open: !head.open })} onSwapSides={() => {}} />
          </div>
        </ThemeProvider>
      );
    }
    render(<Stateful />);
    const state = () => document.querySelector<HTMLElement>("[data-side=real]")!.dataset;
    fireEvent.click(side("real"));
    expect(state().open).toBe("true");
    fireEvent.click(await screen.findByRole("button", { name: "Default order" }));
    fireEvent.click(side("real"));
    expect(state().open).toBe("false");
    fireEvent.click(screen.getByRole("button", { name: "Filter" }));
    expect(state()).toMatchObject({ open: "true", text: "filter" });
  });

  it("take their texts from the list, and are drawn again when the list's language changes", async () => {
    const english = remembered((key) => `en ${key.split(".").pop()}`);
    const other = remembered((key) => `xx ${key.split(".").pop()}`);
    function List() {
      const [t, setT] = useState(() => english);
      return (
        <ThemeProvider theme={createTheme()}>
          <button onClick={() => setT(() => other)}>switch</button>
          <ListTranslationProvider value={t}>
            <div data-side="real">
              <ProxyGroupHeader group={group} head={DEFAULT_HEAD_STATE} actions={actions} showIcon={false} toolsLeft={false} stuck={false}
                onToggle={() => {}} onSwapSides={() => {}} />
            </div>
          </ListTranslationProvider>
        </ThemeProvider>
      );
    }
    render(<List />);
    expect(buttons("real").map((b) => b.getAttribute("aria-label"))).toEqual(["en locate", "en delayCheck", "en sortDefault", "en delayCheckUrl", "en showBasic", "en filter"]);
    fireEvent.click(screen.getByText("switch"));
    expect(buttons("real").map((b) => b.getAttribute("aria-label"))).toEqual(["xx locate", "xx delayCheck", "xx sortDefault", "xx delayCheckUrl", "xx showBasic", "xx filter"]);
  });

  it("the queue makes waiting headers real only while the list rests, two a frame", () => {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "setTimeout"] });
    let busy = true;
    const done: number[] = [];
    const queue = new HeaderUpgrades(() => busy);
    for (let i = 0; i < 5; i++) queue.add(() => done.push(i));
    const drop = queue.add(() => done.push(99));
    drop();
    vi.advanceTimersByTime(100);
    expect(done).toEqual([]);
    busy = false;
    vi.advanceTimersToNextFrame();
    expect(done).toEqual([0, 1]);
    vi.advanceTimersByTime(100);
    expect(done).toEqual([0, 1, 2, 3, 4]);
    queue.stop();
  });
});

describe("the lazy tooltip", () => {
  const Tips = () => (
    <ThemeProvider theme={createTheme()}>
      <LazyTooltip title="First"><button>one</button></LazyTooltip>
      <LazyTooltip title="Second"><button aria-label="two">2</button></LazyTooltip>
      <LazyTooltip title=""><button>none</button></LazyTooltip>
    </ThemeProvider>
  );

  it("names its child as the tooltip would, and shows after the pointer rests, at once for the next, never when empty", async () => {
    vi.useFakeTimers();
    render(<Tips />);
    const [one, two, none] = screen.getAllByRole("button");
    expect(one.getAttribute("aria-label")).toBe("First");
    expect(two.getAttribute("aria-label")).toBe("two");
    expect(none.hasAttribute("aria-label")).toBe(false);
    fireEvent.mouseOver(one);
    await act(() => vi.advanceTimersByTimeAsync(50));
    expect(screen.queryByRole("tooltip")).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(60));
    expect(screen.getByRole("tooltip").textContent).toBe("First");
    fireEvent.mouseLeave(one);
    fireEvent.mouseOver(two);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(screen.getAllByRole("tooltip").map((t) => t.textContent)).toContain("Second");
    fireEvent.keyDown(document, { key: "Escape" });
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(screen.queryByRole("tooltip")).toBeNull();
    fireEvent.mouseOver(none);
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(screen.queryByRole("tooltip")).toBeNull();
  });
});

describe("the delay manager's list subscription", () => {
  it("is told once a frame after stored delays changed, and not after it left", () => {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "setTimeout"] });
    const dm = new DelayManager();
    const heard = vi.fn();
    const off = dm.addItemsListener(heard);
    const m = { kind: "node" as const, name: "a", record: { recordId: "a", name: "a", type: "ss", source: { kind: "core" as const, proxyName: "a" } } };
    dm.setDelay(m, "G", 120);
    dm.setDelay(m, "G", 130);
    vi.advanceTimersToNextFrame();
    expect(heard).toHaveBeenCalledTimes(1);
    expect(dm.getDelayUpdate(m, "G")?.delay).toBe(130);
    off();
    dm.setDelay(m, "G", 140);
    vi.advanceTimersToNextFrame();
    expect(heard).toHaveBeenCalledTimes(1);
  });
});

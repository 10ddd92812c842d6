import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";

import { GuardedControl } from "@/features/settings";

function Harness(props: { initial: string; waitTime?: number; guard: (v: string, prev: string) => Promise<unknown>; onCatch?: (e: unknown) => void }) {
  const [value, setValue] = useState(props.initial);
  return (
    <GuardedControl value={value} waitTime={props.waitTime} onFormat={(e: any) => e.target.value} onChange={setValue} onGuard={props.guard} onCatch={props.onCatch}>
      <input aria-label="field" />
    </GuardedControl>
  );
}
const field = () => screen.getByLabelText("field") as HTMLInputElement;
const type = (v: string) => fireEvent.change(field(), { target: { value: v } });

describe("GuardedControl", () => {
  it("a change during a running guard is ignored; the control keeps the first value", async () => {
    let release!: () => void;
    const guard = vi.fn(() => new Promise<void>((r) => (release = r)));
    render(<Harness initial="a" guard={guard} />);
    type("b");
    type("c");
    expect(field().value).toBe("b");
    expect(guard).toHaveBeenCalledTimes(1);
    expect(guard).toHaveBeenCalledWith("b", "a");
    await act(async () => release());
    type("d");
    expect(guard).toHaveBeenLastCalledWith("d", "b");
  });

  it("a rejected guard restores the value and reports the failure", async () => {
    const onCatch = vi.fn();
    render(<Harness initial="a" guard={() => Promise.reject(new Error("refused"))} onCatch={onCatch} />);
    await act(async () => type("b"));
    expect(field().value).toBe("a");
    expect(onCatch).toHaveBeenCalledWith(new Error("refused"));
  });

  it("with a wait of 400 ms a burst sends its last value with the burst's first rollback value", async () => {
    vi.useFakeTimers();
    const onCatch = vi.fn();
    const guard = vi.fn(() => Promise.reject(new Error("no")));
    render(<Harness initial="1" waitTime={400} guard={guard} onCatch={onCatch} />);
    type("12");
    act(() => void vi.advanceTimersByTime(300));
    type("123");
    act(() => void vi.advanceTimersByTime(300));
    type("1234");
    expect(guard).not.toHaveBeenCalled();
    await act(async () => void vi.advanceTimersByTime(400));
    expect(guard).toHaveBeenCalledTimes(1);
    expect(guard).toHaveBeenCalledWith("1234", "1");
    expect(field().value).toBe("1");
  });
});

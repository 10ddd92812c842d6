import { describe, expect, it, vi } from "vitest";
import { act, render, renderHook, screen, waitFor } from "@testing-library/react";
import { SWRConfig } from "swr";

import { useCachedQuery } from "@/services/cache";
import { setBridge } from "@/services/ipc";
import { runMutation, useLockFn } from "@/services/mutation";
import { getNotices } from "@/services/notice";
import { createCommandStub } from "@/services/stub";
import * as cmds from "@/services/cmds";

function deferred<T = void>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

const wrapper = ({ children }: { children: React.ReactNode }) => (
  <SWRConfig value={{ dedupingInterval: 0, provider: undefined }}>{children}</SWRConfig>
);

describe("runMutation", () => {
  it("serialises calls of one identifier and runs other identifiers at once", async () => {
    const log: string[] = [];
    const gates = [deferred(), deferred(), deferred()];
    const task = (name: string, gate: Promise<void>) => async () => {
      log.push(`start ${name}`);
      await gate;
      log.push(`end ${name}`);
      return name;
    };
    const a = runMutation(task("a1", gates[0].promise), { id: "save-profile-file:a", errorNotice: false });
    const a2 = runMutation(task("a2", gates[1].promise), { id: "save-profile-file:a", errorNotice: false });
    const b = runMutation(task("b", gates[2].promise), { id: "save-profile-file:b", errorNotice: false });
    await new Promise((r) => setTimeout(r, 0));
    expect(log).toEqual(["start a1", "start b"]);
    gates[0].reject(new Error("first failed"));
    await expect(a).rejects.toThrow("first failed");
    await new Promise((r) => setTimeout(r, 0));
    expect(log).toEqual(["start a1", "start b", "start a2"]); // runs after a failed predecessor too
    gates[1].resolve();
    gates[2].resolve();
    await expect(a2).resolves.toEqual({ ok: true, value: "a2" });
    await expect(b).resolves.toEqual({ ok: true, value: "b" });
  });

  it("a busy outcome gives ok false: no refresh, no success notice, no onFulfilled", async () => {
    const stub = createCommandStub({ get_profiles: () => ({ current: "a", items: [] }), patch_profiles_config: () => ({ status: "busy" }) });
    setBridge(stub);
    renderHook(() => useCachedQuery({ queryKey: ["getProfiles"], queryFn: cmds.getProfiles }), { wrapper });
    await waitFor(() => expect(stub.count("get_profiles")).toBe(1));
    const onFulfilled = vi.fn();
    const result = await runMutation(() => cmds.patchProfilesConfig({ current: "b" }), {
      id: "patch-profiles-config",
      revalidate: [["getProfiles"]],
      successNotice: "shared.feedback.notifications.saved",
      onFulfilled,
    });
    expect(result).toEqual({ ok: false, value: { status: "busy" } });
    expect(stub.count("get_profiles")).toBe(1);
    expect(onFulfilled).not.toHaveBeenCalled();
    expect(getNotices()).toHaveLength(0);
  });

  it("success refreshes the named keys before answering and shows the success notice", async () => {
    let current = "a";
    const stub = createCommandStub({
      get_profiles: () => ({ current, items: [] }),
      patch_profiles_config: ({ profiles }) => {
        current = (profiles as { current: string }).current;
        return { status: "valid" };
      },
    });
    setBridge(stub);
    function Current() {
      const { data } = useCachedQuery({ queryKey: ["getProfiles"], queryFn: cmds.getProfiles });
      return <span data-testid="current">{data?.current ?? "-"}</span>;
    }
    render(<Current />, { wrapper });
    await screen.findByText("a");
    // The refresh re-renders the reader: inside act.
    const r = await act(() =>
      runMutation(() => cmds.patchProfilesConfig({ current: "b" }), {
        id: "patch-profiles-config",
        revalidate: [["getProfiles"]],
        successNotice: "shared.feedback.notifications.saved",
      }),
    );
    expect(r.ok).toBe(true);
    expect(stub.count("get_profiles")).toBe(2);
    await screen.findByText("b");
    expect(getNotices().map((n) => n.type)).toEqual(["success"]);
  });

  it("a failure shows an error notice unless told not to, and is re-thrown", async () => {
    const failure = { code: "PROFILE_SWITCH_FAILED", detail: "locked" };
    await expect(runMutation(() => Promise.reject(failure), { id: "x" })).rejects.toBe(failure);
    expect(getNotices()).toMatchObject([{ type: "error", code: "PROFILE_SWITCH_FAILED" }]);
    await expect(runMutation(() => Promise.reject(failure), { id: "x", errorNotice: false })).rejects.toBe(failure);
    expect(getNotices()).toHaveLength(1);
  });
});

describe("useLockFn", () => {
  it("ignores calls while one runs and clears after a failure", async () => {
    const gate = deferred<string>();
    const handler = vi.fn(() => gate.promise);
    const { result } = renderHook(() => useLockFn(handler));
    const first = result.current();
    await expect(result.current()).resolves.toBeUndefined();
    expect(handler).toHaveBeenCalledTimes(1);
    gate.reject(new Error("nope"));
    await expect(first).rejects.toThrow("nope");
    handler.mockImplementation(() => Promise.resolve("again"));
    await act(async () => expect(await result.current()).toBe("again"));
    expect(handler).toHaveBeenCalledTimes(2);
  });
});

describe("the keyed cache", () => {
  it("two readers of one key share one request", async () => {
    const stub = createCommandStub({ get_profiles: () => new Promise((r) => setTimeout(() => r({ current: "a", items: [] }), 20)) });
    setBridge(stub);
    function Reader({ id }: { id: string }) {
      const { data } = useCachedQuery({ queryKey: ["getProfiles"], queryFn: cmds.getProfiles });
      return <span>{`${id}:${data?.current ?? "-"}`}</span>;
    }
    render(
      <SWRConfig value={{ dedupingInterval: 2000 }}>
        <Reader id="one" />
        <Reader id="two" />
      </SWRConfig>,
    );
    await screen.findByText("one:a");
    await screen.findByText("two:a");
    expect(stub.count("get_profiles")).toBe(1);
  });
});

describe("useCachedQuery", () => {
  it("is pending until the first answer, and a failed key's retries do not make it pending again", async () => {
    let calls = 0;
    const reads = [deferred<string>(), deferred<string>(), deferred<string>()];
    const { result } = renderHook(
      () => useCachedQuery({ queryKey: ["getProxyView"], queryFn: () => reads[calls++].promise, retry: false }),
      { wrapper },
    );
    expect(result.current.isPending).toBe(true);
    await act(async () => reads[0].reject(new Error("core unavailable")));
    await waitFor(() => expect(result.current.error).toBeTruthy());
    expect(result.current.isPending).toBe(false);
    act(() => void result.current.refetch().catch(() => {}));
    await waitFor(() => expect(result.current.isFetching).toBe(true));
    expect(result.current.isPending).toBe(false);
    await act(async () => reads[1].resolve("view"));
    await waitFor(() => expect(result.current.data).toBe("view"));
    expect(result.current.isPending).toBe(false);
  });
});

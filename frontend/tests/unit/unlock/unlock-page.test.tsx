import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { beforeAll, beforeEach, describe, expect, it } from "vitest";

import { deliverChannelMessage } from "@/services/ipc";
import { resetNotices } from "@/services/notice";
import type { UnlockItem } from "@/services/types";
import { UnlockPage } from "@/features/unlock";
import { UNLOCK_RESULTS_KEY, joinWithStored, mergeByNameKey, statusDisplay } from "@/features/unlock/api/unlock-results";
import { deferred, loadEnglish, mount, notices } from "../settings/page-fixture";

beforeAll(loadEnglish);
beforeEach(() => {
  localStorage.clear();
  resetNotices();
});

const item = (name: string, status = "Pending", region: string | null = null, check_time: string | null = null): UnlockItem => ({
  name, status, region, check_time,
});
const LISTED = ["Netflix", "Disney+", "ChatGPT", "Spotify", "YouTube Premium"].map((n) => item(n));
const stored = () => JSON.parse(localStorage.getItem(UNLOCK_RESULTS_KEY) ?? "null") as UnlockItem[] | null;
const card = (name: string) => screen.getAllByTestId("unlock-card").find((c) => c.dataset.name === name)!;
const statusOf = (name: string) => within(card(name)).getByTestId("unlock-status").textContent;

describe("stored results", () => {
  it.each([
    ["a result beats Pending whatever the order", [item("Netflix", "Yes"), item("netflix ", "Pending", "US")], "Yes", "US"],
    ["Pending first, the result later", [item("netflix ", "Pending", "JP"), item("Netflix", "Yes")], "Yes", "JP"],
    ["two results: the later wins", [item("Netflix", "No", "DE"), item(" NETFLIX", "Yes")], "Yes", "DE"],
  ])("%s", (_, list, status, region) => {
    const merged = mergeByNameKey(list);
    expect(merged.size).toBe(1);
    expect(merged.get("netflix")).toMatchObject({ status, region });
  });

  it("a stored service the back end no longer lists is not shown; the back end's name is kept", () => {
    const shown = joinWithStored([item("Netflix"), item("Bilibili")], mergeByNameKey([item("netflix", "Yes"), item("Gone", "Yes")]));
    expect(shown.map((i) => [i.name, i.status])).toEqual([["Bilibili", "Pending"], ["Netflix", "Yes"]]);
  });

  it.each([
    ["No (IP Banned By Disney+)", "tests.statuses.test.noDisney", "default"],
    ["Failed (Network Connection)", "tests.statuses.test.failedNetwork", "error"],
    ["Failed (timeout)", "Failed (timeout)", "error"],
    ["Soon", "Soon", "warning"],
    ["Unsupported Country/Region", "tests.statuses.test.unsupportedRegion", "error"],
    ["Something new", "Something new", "default"],
  ])("status %s shows %s in %s", (status, label, color) => {
    expect(statusDisplay(status)).toMatchObject({ label, color });
  });
});

describe("unlock page", () => {
  it("shows the stored results on the back end's list, the translated label, and '-- --' without a time", async () => {
    localStorage.setItem(
      UNLOCK_RESULTS_KEY,
      JSON.stringify([item("Netflix", "Yes", null, "2026-01-02 03:04:05"), item("netflix ", "Pending", "US"), item("Disney+", "No (IP Banned By Disney+)")]),
    );
    mount(<UnlockPage />, { get_unlock_items: () => LISTED });
    await waitFor(() => expect(screen.getAllByTestId("unlock-card")).toHaveLength(5));
    expect(statusOf("Netflix")).toBe("Yes");
    expect(within(card("Netflix")).getByTestId("unlock-region").textContent).toBe("US");
    expect(within(card("Netflix")).getByTestId("unlock-time").textContent).toBe("2026-01-02 03:04:05");
    expect(statusOf("Disney+")).toBe("No Disney+");
    expect(within(card("Spotify")).queryByTestId("unlock-region")).toBeNull();
    expect(within(card("Spotify")).getByTestId("unlock-time").textContent).toBe("-- --");
  });

  it("a damaged record is ignored", async () => {
    localStorage.setItem(UNLOCK_RESULTS_KEY, "{not json");
    mount(<UnlockPage />, { get_unlock_items: () => LISTED });
    await waitFor(() => expect(screen.getAllByTestId("unlock-card")).toHaveLength(5));
    expect(statusOf("Netflix")).toBe("Pending");
  });

  it("a check all failing after three channel messages keeps those three and stores nothing", async () => {
    const failing = deferred<UnlockItem[]>();
    let channel: number | null = null;
    let sent = 0;
    // A channel message re-renders the page: inside act.
    const send = (i: UnlockItem) => act(() => deliverChannelMessage(channel!, { index: sent++, message: i }));
    mount(<UnlockPage />, {
      get_unlock_items: () => LISTED,
      check_media_unlock: ({ onComplete }) => {
        channel = Number(String(onComplete).split(":")[1]);
        return failing.promise;
      },
    });
    await waitFor(() => expect(screen.getAllByTestId("unlock-card")).toHaveLength(5));
    fireEvent.click(screen.getByTestId("unlock-test-all"));
    await waitFor(() => expect(channel).not.toBeNull());
    expect(screen.getByTestId("unlock-test-all").textContent).toBe("Testing...");
    send(item("Netflix", "Yes", "US", "t1"));
    send(item("Spotify", "No", null, "t2"));
    send(item("ChatGPT", "Failed", null, "t3"));
    await waitFor(() => expect(statusOf("ChatGPT")).toBe("Failed"));
    failing.reject("connection reset");
    await waitFor(() => expect(notices()).toContain("Detection timeout or failed connection reset"));
    expect([statusOf("Netflix"), statusOf("Spotify"), statusOf("Disney+")]).toEqual(["Yes", "No", "Pending"]);
    expect(stored()).toBeNull();
    expect(screen.getByTestId("unlock-test-all").textContent).toBe("Test All");
  });

  it("check all replaces and stores the full answer; a single check updates its card only", async () => {
    const { stub } = mount(<UnlockPage />, {
      get_unlock_items: () => LISTED,
      check_media_unlock: () => LISTED.map((i) => ({ ...i, status: "Failed", check_time: "t" })),
      check_media_unlock_item: ({ name }) => item(name as string, "Yes", "SG", "t9"),
    });
    await waitFor(() => expect(screen.getAllByTestId("unlock-card")).toHaveLength(5));
    fireEvent.click(screen.getByTestId("unlock-test-all"));
    await waitFor(() => expect(stored()?.every((i) => i.status === "Failed")).toBe(true));
    fireEvent.click(within(card("Spotify")).getByRole("button", { name: "Test" }));
    await waitFor(() => expect(statusOf("Spotify")).toBe("Yes"));
    expect(stub.calls.find((c) => c.command === "check_media_unlock_item")!.args).toEqual({ name: "Spotify" });
    expect(statusOf("Netflix")).toBe("Failed");
    expect(stored()!.find((i) => i.name === "Spotify")).toMatchObject({ status: "Yes", region: "SG" });
  });
});

// The page after its command socket ended: it follows a restart, says when the program has ended,
// and leaves a program that still answers alone.
import { describe, expect, it } from "vitest";

import { CLOSE_ENDED, CLOSE_RESTART, createRunFollower, showRunView, type RunEnv } from "@/services/headless-run";

// The answers "/ipc/alive" gives in turn (null: nothing listens), on a clock that each wait moves.
function env(answers: (number | null)[], last: number | null = null) {
  const seen: string[] = [];
  let now = 0;
  const e: RunEnv = {
    ask: async () => (answers.length ? answers.shift()! : last),
    reload: () => seen.push("reload"),
    show: (view) => seen.push(view),
    wait: async (ms) => {
      now += ms;
    },
    now: () => now,
  };
  return { e, seen, elapsed: () => now };
}

describe("after the command socket ended", () => {
  // What the page shows and what the follower answers (the calls the socket cut off read it).
  it.each([
    ["the end", CLOSE_ENDED, [], ["ended"], "ended"],
    ["a restart, until the new run shows its window", CLOSE_RESTART, [null, null, 503, 204], ["restarting", "reload"], "back"],
    ["a restart into another run's token", CLOSE_RESTART, [null, 403], ["restarting", "ended"], "ended"],
    ["an unexplained close of a program that answers", 1006, [204], [], "alive"],
    ["an unexplained close of a program still starting its window", 1006, [503], [], "alive"],
    ["an unexplained close of a program that has gone", 1006, [null, null, 204], ["restarting", "reload"], "back"],
    ["an unexplained close answered with another run's token", 1006, [403], ["ended"], "ended"],
  ] as const)("%s", async (_, code, answers, views, outcome) => {
    const { e, seen } = env([...answers]);
    expect(await createRunFollower(e)(code)).toBe(outcome);
    expect(seen).toEqual(views);
  });

  it("a program that never comes back counts as ended after a minute", async () => {
    const { e, seen, elapsed } = env([]);
    await createRunFollower(e)(CLOSE_RESTART);
    expect(seen).toEqual(["restarting", "ended"]);
    expect(elapsed()).toBe(60_000);
  });

  it("a window that takes its time keeps the page waiting", async () => {
    const { e, seen } = env(Array(400).fill(503).concat([204]));
    await createRunFollower(e)(CLOSE_RESTART);
    expect(seen).toEqual(["restarting", "reload"]);
  });

  it("once the program has ended, later sockets' ends change nothing", async () => {
    // After Quit the page's own calls open sockets that fail with 1006 while nothing listens.
    const { e, seen } = env([], null);
    const follow = createRunFollower(e);
    await follow(CLOSE_ENDED);
    expect(await follow(1006)).toBe("ended");
    await follow(CLOSE_RESTART);
    expect(seen).toEqual(["ended"]);
  });

  it("Kept: a socket that ends while a restart is followed gets that restart's answer", async () => {
    let comeBack!: () => void;
    const back = new Promise<void>((r) => (comeBack = r));
    const { e, seen } = env([]);
    e.ask = async () => (await back, 204);
    const follow = createRunFollower(e);
    const first = follow(CLOSE_RESTART);
    const second = follow(1006);
    comeBack();
    expect(await Promise.all([first, second])).toEqual(["back", "back"]);
    expect(seen).toEqual(["restarting", "reload"]);
  });

  it("a follower that saw only a program come back goes on following", async () => {
    const { e, seen } = env([204, null, 204]);
    const follow = createRunFollower(e);
    await follow(1006);
    await follow(1006);
    expect(seen).toEqual(["restarting", "reload"]);
  });

  it("the cover says the program ended and hides the page", () => {
    showRunView("restarting");
    showRunView("ended");
    const covers = document.querySelectorAll("#tolvane-run-state");
    expect(covers.length).toBe(1);
    expect((covers[0] as HTMLElement).dataset.view).toBe("ended");
    expect(covers[0].textContent).toContain("layout.components.programRun.ended");
  });
});

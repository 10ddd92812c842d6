// The profile switch queue: one switch runs, at most one request waits, and a newer request replaces
// the waiting one, so quick clicks on three cards switch to the first and then only to the last.
// The page feeds it the list's current uid and hands it the calls a switch makes; it shows the
// requested card at once and its activating overlay only when the switch takes longer than 400 ms.
import { debugLog } from "@/services/cache";

export interface SwitchRequest {
  uid: string;
  notify: boolean;
  force: boolean;
}

export interface SwitchQueueHooks {
  /** `patch_profiles_config` with {current: uid}; answers the outcome. */
  switchTo: (uid: string) => Promise<{ status?: string } | undefined>;
  /** After a valid switch: refetch the runtime logs and close the core's connections (errors ignored). */
  afterValid: (uid: string) => void;
  notifySwitched: () => void;
  notifyBusy: () => void;
  showError: (error: unknown) => void;
  /** The card shown as selected while a switch runs (null: the list's current). */
  onTarget: (uid: string | null) => void;
  /** The card that shows the activating overlay (null: none). */
  onOverlay: (uid: string | null) => void;
}

export const OVERLAY_DELAY_MS = 400;

const stamp = () => new Date().toISOString().slice(11, 23);
const log = (event: string, uid: string, extra?: unknown) =>
  extra === undefined ? debugLog(`[Profile-Debug] [${stamp()}] ${event}: ${uid}`) : debugLog(`[Profile-Debug] [${stamp()}] ${event}: ${uid}`, extra);

export class ProfileSwitchQueue {
  private lastCurrent: string | null = null;
  private target: string | null = null;
  private pending: SwitchRequest | null = null;
  private running: Promise<void> | null = null;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private mounted = true;

  constructor(private readonly hooks: SwitchQueueHooks) {}

  setCurrent(uid: string | null | undefined) {
    this.lastCurrent = uid ?? null;
  }

  get busy() {
    return this.running !== null;
  }

  request(uid: string, notify: boolean, force: boolean): Promise<void> {
    if (!this.mounted) return Promise.resolve();
    if (!force && uid === this.lastCurrent && !this.running) {
      log("ALREADY_CURRENT_IGNORED", uid);
      return Promise.resolve();
    }
    if (uid === this.target && this.running) {
      log("DUPLICATE_SWITCH_IGNORED", uid);
      return this.running;
    }
    this.target = uid;
    this.pending = { uid, notify, force };
    this.hooks.onTarget(uid);
    this.hooks.onOverlay(null);
    clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      if (this.target === uid) this.hooks.onOverlay(uid);
    }, OVERLAY_DELAY_MS);
    if (this.running) {
      log("SWITCH_QUEUED", uid);
      return this.running;
    }
    const run: Promise<void> = this.drain().finally(() => {
      if (this.running !== run) return;
      this.running = null;
      this.target = null;
      clearTimeout(this.timer);
      this.hooks.onTarget(null);
      this.hooks.onOverlay(null);
    });
    this.running = run;
    return run;
  }

  /** The page was left: the loop stops after its current switch. */
  dispose() {
    this.mounted = false;
    this.pending = null;
    this.target = null;
    clearTimeout(this.timer);
  }

  private async drain() {
    while (this.mounted && this.pending) {
      const next = this.pending;
      this.pending = null;
      await this.switchOne(next);
    }
  }

  private async switchOne({ uid, notify, force }: SwitchRequest) {
    if (!force && uid === this.lastCurrent) {
      log("ALREADY_CURRENT_IGNORED", uid);
      return;
    }
    log("SWITCH_START", uid);
    try {
      const outcome = await this.hooks.switchTo(uid);
      if (outcome?.status === "busy") {
        log("SWITCH_BUSY", uid);
        this.hooks.notifyBusy();
      } else if (outcome?.status === "valid") {
        this.lastCurrent = uid;
        this.hooks.afterValid(uid);
        if (notify && this.target === uid && !this.pending) this.hooks.notifySwitched();
        log("SWITCH_SUCCESS", uid);
      } else {
        log("SWITCH_REJECTED", uid, outcome);
      }
    } catch (error) {
      console.error("[Profile-Debug] switch failed", error);
      this.hooks.showError(error);
    } finally {
      log("SWITCH_END", uid);
    }
  }
}

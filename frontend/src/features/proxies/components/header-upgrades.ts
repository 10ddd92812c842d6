// Which plain-drawn group headers become real ones, and when: each asks once it is mounted, and
// while the list rests they are brought in a few a frame, so that a list that has stopped is all
// real components within a few frames and a scrolling one never does this work.
const PER_FRAME = 2;

export class HeaderUpgrades {
  private waiting = new Set<() => void>();
  private frame = 0;

  constructor(private readonly busy: () => boolean) {}

  add(upgrade: () => void): () => void {
    this.waiting.add(upgrade);
    this.schedule();
    return () => void this.waiting.delete(upgrade);
  }

  private schedule() {
    if (this.frame || this.waiting.size === 0 || typeof requestAnimationFrame !== "function") return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      if (!this.busy()) {
        let n = 0;
        for (const upgrade of this.waiting) {
          this.waiting.delete(upgrade);
          upgrade();
          if (++n >= PER_FRAME) break;
        }
      }
      this.schedule();
    });
  }

  stop() {
    if (this.frame) cancelAnimationFrame(this.frame);
    this.frame = 0;
    this.waiting.clear();
  }
}

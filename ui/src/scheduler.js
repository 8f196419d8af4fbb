// Renders at most once per frame, however many events arrive in between. A hidden or throttled view
// may not run animation frames, so a timer backs the frame up: the page still catches up.

const kFallbackMs = 100;

export class FrameScheduler {
  constructor() {
    this.dirty = new Set();
    this.pending = false;
    this.run = () => this.flush();
    this.frames = 0;
    this.busyMs = 0;
    this.maxMs = 0;
  }

  /** Marks `view` for rendering; its render() runs in the next frame. */
  mark(view) {
    this.dirty.add(view);
    if (this.pending) return;
    this.pending = true;
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(this.run);
    this.timer = setTimeout(this.run, kFallbackMs);
  }

  flush() {
    if (!this.pending) return;
    this.pending = false;
    clearTimeout(this.timer);
    const views = [...this.dirty];
    this.dirty.clear();
    const started = performance.now();
    for (const v of views) {
      try {
        v.render();
      } catch (e) {
        console.error("render failed", e);
      }
    }
    // Kept for the end-to-end tests, which report how long rendering held the page.
    const spent = performance.now() - started;
    this.frames++;
    this.busyMs += spent;
    this.maxMs = Math.max(this.maxMs, spent);
  }
}

// Ctrl+plus, Ctrl+minus and Ctrl+0 zoom the whole interface; the zoom is kept across launches.

import { tr } from "./i18n.js";

export const kZoomKey = "k4sync.zoom";
export const kZoomSteps = [0.75, 0.85, 1, 1.15, 1.3, 1.5, 1.75, 2];

/** The zoom step after `current` in `direction` (+1, -1, or 0 for the default). */
export function nextZoom(current, direction) {
  if (direction === 0) return 1;
  let at = 0;
  for (let i = 1; i < kZoomSteps.length; i++) {
    if (Math.abs(kZoomSteps[i] - current) < Math.abs(kZoomSteps[at] - current)) at = i;
  }
  return kZoomSteps[Math.max(0, Math.min(kZoomSteps.length - 1, at + direction))];
}

export class Zoom {
  constructor(ctx, root) {
    this.ctx = ctx;
    this.root = root;
    this.value = 1;
    document.addEventListener("keydown", (e) => this.onKey(e));
    window.addEventListener("resize", () => this.fit());
    this.fit();
  }

  /** Marks a page that is narrow or short in its own pixels (the window's divided by the zoom). */
  fit() {
    const root = document.documentElement;
    const w = window.innerWidth / this.value;
    const h = window.innerHeight / this.value;
    if (w < 760) root.dataset.narrow = "";
    else delete root.dataset.narrow;
    if (h < 520) root.dataset.short = "";
    else delete root.dataset.short;
  }

  restore(text) {
    const v = Number(text);
    if (kZoomSteps.includes(v)) this.apply(v);
  }

  onKey(e) {
    if (!e.ctrlKey || e.altKey || e.metaKey) return;
    const direction = { "+": 1, "=": 1, "-": -1, _: -1, "0": 0 }[e.key];
    if (direction === undefined) return;
    e.preventDefault();
    const v = nextZoom(this.value, direction);
    if (v === this.value) return;
    this.apply(v);
    this.ctx.settings.set(kZoomKey, String(v));
    this.ctx.status(tr(`缩放 ${Math.round(v * 100)}%（Ctrl+0 复原）`, `Zoom ${Math.round(v * 100)}% (Ctrl+0 resets)`));
  }

  apply(v) {
    this.value = v;
    // The layout fills the window at any zoom: its own size is the window's divided by the zoom.
    document.documentElement.style.setProperty("--zoom", String(v));
    document.documentElement.dataset.zoom = String(v);
    this.fit();
  }
}

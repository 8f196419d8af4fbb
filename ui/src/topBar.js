// The top bar: the link's phase with its device, and the battery level of the connected K4.

import { h, setText } from "./dom.js";
import { phaseText } from "./link.js";
import { tr } from "./i18n.js";

export class TopBar {
  constructor(link) {
    this.link = link;
    this.battery = null; // the level of the current link, null until the device reports one
    this.phase = h("span", { id: "top-phase", class: "pill" }, h("span", { class: "dot" }), h("span", { class: "label" }));
    this.fill = h("div", { class: "fill" });
    this.level = h("span", { id: "battery-level", class: "num" }, "—");
    this.batteryEl = h("span", { id: "battery", class: "battery", title: tr("电量", "Battery"), role: "status", "aria-live": "polite" },
      h("span", { class: "cell", "aria-hidden": "true" }, this.fill), this.level);
    this.el = h("header", { class: "topbar" },
      h("div", { class: "brand" }, "K4Sync", h("small", {}, tr("K4 桌面助手", "K4 desktop companion"))),
      h("span", { class: "grow" }), this.phase, this.batteryEl);
  }

  /** A new link starts without a level: the old device's figure must not stand for the new one. */
  linkReady() {
    this.battery = null;
  }

  render() {
    this.phase.dataset.phase = this.link.phase;
    const d = this.link.device;
    // With no device in play the connection card says "not connected"; the bar does not repeat it.
    const inPlay = !!d && this.link.phase !== "idle";
    setText(this.phase.querySelector(".label"), inPlay ? `${d.name} · ${phaseText(this.link.phase)}` : "");
    this.phase.style.visibility = inPlay ? "" : "hidden";
    const v = this.battery;
    const ready = this.link.ready;
    const stale = v === null || !ready;
    // The K4 reports its level by notification only; until the first one arrives, say so.
    const waiting = ready && v === null;
    setText(this.level, waiting ? tr("电量 读取中…", "Battery: reading…") : v === null ? tr("电量 —", "Battery —") : `${v}%`);
    this.batteryEl.setAttribute("aria-label", waiting ? tr("电量读取中", "Reading the battery level")
      : v === null ? tr("电量未知", "Battery level unknown") : tr(`电量 ${v}%`, `Battery ${v}%`));
    this.fill.style.width = v === null ? "0" : `${Math.round((v / 100) * 22)}px`;
    toggle(this.batteryEl, "unknown", stale);
    toggle(this.batteryEl, "reading", waiting);
    toggle(this.batteryEl, "low", v !== null && v <= 20);
    this.batteryEl.dataset.percent = v === null ? "" : String(v);
  }
}

export function toggle(el, key, on) {
  if (on) el.dataset[key] = "";
  else delete el.dataset[key];
}

// Puts the page together: the top bar with the link and the battery, the devices on the left, the
// tools in tabs on the right, a status line at the bottom, and the native events wired to them.

import { h, setText } from "./dom.js";
import { listen, missingNative, platform } from "./native.js";
import { base64ToBytes, batteryPercent } from "./codec.js";
import { FrameScheduler } from "./scheduler.js";
import { Link, phaseText } from "./link.js";
import { DevicesView } from "./devicesView.js";
import { ConsoleView } from "./consoleView.js";
import { UploadView, kChunkKey, kChannelKey } from "./uploadView.js";
import { WallpaperView } from "./wallpaperView.js";
import { FontsView, TextView, kFontKey } from "./filesView.js";

const kTabs = [["console", "控制台"], ["upload", "上传"], ["wallpaper", "壁纸"], ["text", "文本"], ["fonts", "字体"]];

class TopBar {
  constructor(link) {
    this.link = link;
    this.battery = null;
    this.phase = h("span", { id: "top-phase", class: "pill" }, h("span", { class: "dot" }), h("span", { class: "label" }));
    this.fill = h("div", { class: "fill" });
    this.level = h("span", { id: "battery-level" }, "—");
    this.batteryEl = h("span", { id: "battery", class: "battery", title: "电量" }, h("span", { class: "cell" }, this.fill), this.level);
    this.el = h("header", { class: "topbar" },
      h("div", { class: "brand" }, "K4Sync", h("small", {}, "K4 桌面助手")),
      h("span", { class: "grow" }), this.phase, this.batteryEl);
  }

  render() {
    this.phase.dataset.phase = this.link.phase;
    const d = this.link.device;
    setText(this.phase.querySelector(".label"), d && this.link.phase !== "idle" ? `${d.name} · ${phaseText(this.link.phase)}` : phaseText(this.link.phase));
    const v = this.battery;
    const stale = v === null || !this.link.ready;
    setText(this.level, v === null ? "电量 —" : `${v}%`);
    this.fill.style.width = v === null ? "0" : `${Math.round((v / 100) * 22)}px`;
    toggle(this.batteryEl, "unknown", stale);
    toggle(this.batteryEl, "low", v !== null && v <= 20);
    this.batteryEl.dataset.percent = v === null ? "" : String(v);
  }
}

function toggle(el, key, on) {
  if (on) el.dataset[key] = "";
  else delete el.dataset[key];
}

export function mountApp(root) {
  const scheduler = new FrameScheduler();
  const statusLine = h("footer", { id: "status", class: "status" }, "就绪");
  const banner = h("div", { id: "banner", class: "banner" });
  const ctx = {
    mark: (view) => scheduler.mark(view),
    status(text, level = "info") {
      statusLine.dataset.level = level;
      setText(statusLine, text);
    },
    /** An error the user must see: in the status line and in the console. */
    report(text) {
      ctx.status(text, "error");
      if (ctx.console) ctx.console.addError(text);
    },
    settings: {
      set(key, value) {
        platform.storageSet(key, value).then((r) => {
          if (!r.ok) ctx.report(`保存设置失败：${r.error.message}`);
        });
      },
    },
  };

  const link = new Link(ctx);
  const top = new TopBar(link);
  const devices = new DevicesView(link);
  const consoleView = new ConsoleView(ctx, link);
  ctx.console = consoleView;
  const upload = new UploadView(ctx, link);
  const wallpaper = new WallpaperView(ctx);
  const text = new TextView(ctx);
  const fonts = new FontsView(ctx);
  const panes = { console: consoleView, upload, wallpaper, text, fonts };

  const tabButtons = kTabs.map(([key, label]) =>
    h("button", { role: "tab", dataset: { tab: key }, onclick: () => select(key) }, label));
  function select(key) {
    for (const b of tabButtons) b.setAttribute("aria-selected", String(b.dataset.tab === key));
    for (const [k, v] of Object.entries(panes)) toggle(v.el, "active", k === key);
    scheduler.mark(panes[key]);
  }

  root.replaceChildren(h("div", { class: "app" },
    top.el, banner,
    h("div", { class: "main" }, devices.el,
      h("div", { class: "content" }, h("nav", { class: "tabs", role: "tablist" }, tabButtons), ...Object.values(panes).map((p) => p.el))),
    statusLine));
  select("console");

  link.onChange(() => {
    scheduler.mark(devices);
    scheduler.mark(top);
    upload.linkChanged();
  });

  const missing = missingNative();
  if (missing.length) setText(banner, `原生接口不完整，部分功能不可用：${missing.join("、")}`);

  listen({
    onScanResult: (b) => link.onScanResult(b),
    onConnectionState: (b) => link.onConnectionState(b),
    onNotify: (b) => {
      consoleView.addNotify(b);
      if (b.channel === "battery") {
        const level = batteryPercent(base64ToBytes(typeof b.base64 === "string" ? b.base64 : ""));
        if (level !== null) {
          top.battery = level;
          scheduler.mark(top);
        }
      }
    },
    onLog: (b) => {
      const message = typeof b.message === "string" ? b.message : JSON.stringify(b);
      consoleView.addLog(message);
      link.onLog(message);
      ctx.status(message);
    },
  }, (name, e) => consoleView.addError(`处理事件 ${name} 出错：${e && e.message ? e.message : e}`));

  restoreSettings(ctx, { link, consoleView, upload, fonts });
  scheduler.mark(top);
  scheduler.mark(devices);
  scheduler.mark(consoleView);
  scheduler.mark(upload);
  return { link, scheduler, console: consoleView };
}

async function restoreSettings(ctx, { link, consoleView, upload, fonts }) {
  link.loadLastDevice();
  const get = async (key) => {
    const r = await platform.storageGet(key);
    return r.ok && typeof r.value === "string" ? r.value : null;
  };
  const [chunk, channel, format, font] = await Promise.all(
    [kChunkKey, kChannelKey, "k4sync.console.format", kFontKey].map(get));
  upload.restore(chunk, channel);
  consoleView.restore(format);
  fonts.restore(font);
  ctx.mark(upload);
}

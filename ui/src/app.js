// Puts the page together: the top bar with the link and the battery, the devices on the left, the
// tools in tabs on the right, a status line at the bottom, and the native events wired to them.

import { h, setText } from "./dom.js";
import { listen, missingNative, platform } from "./native.js";
import { base64ToBytes, batteryPercent } from "./codec.js";
import { FrameScheduler } from "./scheduler.js";
import { Link, kAutoReconnectKey, kConnectAtStartKey, kKeepScanKey } from "./link.js";
import { DevicesView } from "./devicesView.js";
import { ConsoleView, kFiltersKey, kFormatKey, kTargetKey } from "./consoleView.js";
import { UploadView, kChunkKey, kChannelKey } from "./uploadView.js";
import { WallpaperView, kPreviewZoomKey } from "./wallpaperView.js";
import { FontsView, TextView, kFontKey } from "./filesView.js";
import { TopBar } from "./topBar.js";
import { Tabs } from "./tabs.js";
import { Zoom, kZoomKey, kZoomSteps } from "./zoom.js";
import { nativeText, tr } from "./i18n.js";

function makeContext(scheduler, statusLine) {
  const ctx = {
    mark: (view) => scheduler.mark(view),
    /** The latest outcome, in the status line; `pane` names the panel it belongs to (null: the
     * whole window's, such as the link's), cleared when the user leaves that panel. */
    status(text, level = "info", pane = null) {
      statusLine.dataset.level = level;
      ctx.statusPane = pane;
      setText(statusLine, text);
    },
    /** An error the user must see: in the status line and in the console. */
    report(text, pane = null) {
      ctx.status(text, "error", pane);
      if (ctx.console) ctx.console.addError(text);
    },
    /** A line of the application's own in the console (connects, disconnects, link loss). */
    log(text) {
      if (ctx.console) ctx.console.addLink(text);
    },
    settings: {
      set(key, value) {
        platform.storageSet(key, value).then((r) => {
          if (!r.ok) ctx.report(tr(`保存设置失败：${nativeText(r.error.message)}`, `Could not save a setting: ${nativeText(r.error.message)}`));
        });
      },
    },
  };
  return ctx;
}

function makeViews(ctx, root) {
  const link = new Link(ctx);
  const upload = new UploadView(ctx, link);
  const views = {
    link, upload, top: new TopBar(link), devices: new DevicesView(link, ctx), consoleView: new ConsoleView(ctx, link),
    wallpaper: new WallpaperView(ctx, link, upload), text: new TextView(ctx), fonts: new FontsView(ctx), zoom: new Zoom(ctx, root),
  };
  ctx.console = views.consoleView;
  return views;
}

function makeTabs(ctx, scheduler, statusLine, v) {
  const tabs = new Tabs([
    ["console", tr("控制台", "Console"), v.consoleView], ["upload", tr("上传", "Upload"), v.upload],
    ["wallpaper", tr("壁纸", "Wallpaper"), v.wallpaper], ["text", tr("文本", "Text"), v.text], ["fonts", tr("字体", "Fonts"), v.fonts],
  ], (key, previous) => {
    const pane = tabs.tabs.find(([k]) => k === key)[2];
    // A pane that was hidden may have lost what it drew (a canvas is not kept while hidden).
    if (typeof pane.shown === "function") pane.shown();
    // What a panel said (an error above all) is no longer news once the user is on another one.
    if (previous && ctx.statusPane === previous && key !== previous) ctx.status("");
    scheduler.mark(pane);
  });
  ctx.showTab = (key) => tabs.select(key);
  return tabs;
}

export function mountApp(root) {
  const scheduler = new FrameScheduler();
  // Empty until something happens: the device list already says what to do first.
  const statusLine = h("footer", { id: "status", class: "status", role: "status", "aria-live": "polite" });
  const banner = h("div", { id: "banner", class: "banner", role: "alert" });
  const ctx = makeContext(scheduler, statusLine);
  const v = makeViews(ctx, root);
  const tabs = makeTabs(ctx, scheduler, statusLine, v);
  root.replaceChildren(h("div", { class: "app" },
    v.top.el, banner,
    h("div", { class: "main" }, v.devices.el,
      h("main", { class: "content" }, tabs.el, ...tabs.tabs.map(([, , view]) => view.el))),
    statusLine));
  tabs.select("console");

  let lastPhase = v.link.phase;
  v.link.onChange(() => {
    // A new link starts without a battery level: the old device's figure must not stand for it.
    if (v.link.phase === "connecting" && lastPhase !== "connecting") v.top.linkReady();
    lastPhase = v.link.phase;
    for (const view of [v.devices, v.top, v.consoleView, v.wallpaper]) scheduler.mark(view);
    v.upload.linkChanged();
  });

  const missing = missingNative();
  if (missing.length) setText(banner, tr(`原生接口不完整，部分功能不可用：${missing.join("、")}`, `The native side is incomplete; some features are unavailable: ${missing.join(", ")}`));
  wireEvents({ link: v.link, top: v.top, consoleView: v.consoleView, scheduler, ctx });
  restoreSettings(ctx, v);
  // A radio that cannot be used is said at once, not after the first Scan.
  v.link.radio.check();
  v.link.learnAddresses();
  v.devices.startAging();
  // The first paint already shows labelled buttons and the right cards: rendered now, not in the
  // next frame, which would leave a frame of blank controls (and a page that answers before it
  // has drawn itself).
  for (const view of [v.top, v.devices, v.consoleView, v.upload]) scheduler.mark(view);
  scheduler.flush();
  return { link: v.link, scheduler, console: v.consoleView, upload: v.upload, tabs, zoom: v.zoom, zoomSteps: kZoomSteps };
}

function wireEvents({ link, top, consoleView, scheduler, ctx }) {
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
      consoleView.addLog(nativeText(message));
      // The link's lines tell its progress ("蓝牙正在初始化…"); the status line keeps telling what
      // became of the user's latest action, which carries such a line as its reason when it fails.
      link.onLog(message);
    },
  }, (name, e) => consoleView.addError(tr(`处理事件 ${name} 出错：${e && e.message ? e.message : e}`, `Handling the event ${name} failed: ${e && e.message ? e.message : e}`)));
}

async function restoreSettings(ctx, { link, consoleView, upload, wallpaper, fonts, devices, zoom }) {
  const get = async (key) => {
    const r = await platform.storageGet(key);
    return r.ok && typeof r.value === "string" ? r.value : null;
  };
  const loaded = link.loadLastDevice();
  const [chunk, channel, format, target, shown, preview, font, keep, scale, auto, atStart] = await Promise.all(
    [kChunkKey, kChannelKey, kFormatKey, kTargetKey, kFiltersKey, kPreviewZoomKey, kFontKey, kKeepScanKey, kZoomKey,
      kAutoReconnectKey, kConnectAtStartKey].map(get));
  upload.restore(chunk, channel);
  consoleView.restore(format, target, shown);
  wallpaper.restore(preview);
  fonts.restore(font);
  devices.restore(keep, auto, atStart);
  zoom.restore(scale);
  ctx.mark(upload);
  ctx.mark(devices);
  await loaded;
  if (link.connectAtStart && link.lastDevice && link.phase === "idle") link.connectRemembered(link.lastDevice);
}

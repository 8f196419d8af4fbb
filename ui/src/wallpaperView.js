// The wallpaper panel: the 240 x 112 RGBA result, drawn pixel for pixel at 1x and at an integer
// zoom without smoothing, and what to do with it next: frame it (drag, zoom, turn, fill or fit with
// bars), save or copy it as a PNG, or send its bytes on a channel with the progress shown here.
// Framing needs the desktop module; without it the panel converts and shows the default frame only.

import { h, setText } from "./dom.js";
import { ble, desktop, listen, platform } from "./native.js";
import { base64ToBytes, bytesToBase64, formatBytes } from "./codec.js";
import { channelOptions } from "./uploadView.js";
import { parseChunkSize } from "./models.js";
import { describeFit, fitOf, kWallHeight as kHeight, kWallWidth as kWidth } from "./fit.js";
import {
  defaultFrame, dragged, fittingLine, isDefault, kFramesKey, kZoomStep, minZoom, parseFrames, pictureKey,
  rememberFrame, turned, withFit, zoomed,
} from "./framing.js";
import { nativeText, tr } from "./i18n.js";
import { LinkHint } from "./linkHint.js";

export const kRgbaLength = kWidth * kHeight * 4;

const codeHelp = (code) => ({
  IMG_DECODE: tr("无法读取这个文件，或者它不是图片。请换一张 PNG、JPEG 等格式的图片。", "The file cannot be read or is not a picture. Choose a PNG, JPEG or similar picture."),
  IMG_CTX: tr("无法为图片分配内存，请关闭其他程序后重试。", "There was no memory for the picture; close other programs and try again."),
})[code];

export const kPreviewZoomKey = "k4sync.wallpaper.zoom";
const kPreviewZooms = ["2", "3", "4"];

const parseJson = (text) => { try { return JSON.parse(text); } catch { return null; } };
const num = (text) => (typeof text === "string" ? Number(text) : NaN);

export class WallpaperView {
  constructor(ctx, link, upload) {
    this.ctx = ctx;
    this.link = link;
    this.upload = upload;
    this.image = null; // { name, bytes, fit, picture?: { handle, width, height, ... }, frame?, shown? }
    this.error = "";
    this.busy = false;
    this.frames = null; // the remembered frames, read once
    this.rendering = false;
    this.wanted = null; // the latest frame asked for while one was being drawn
    this.sending = null; // { sent, total, state, detail, stop }
    const framing = desktop.has("openWallpaperPicture");
    this.pickButton = h("button", { id: "wallpaper-pick", class: "primary", onclick: () => this.pick() }, tr("选择图片…", "Choose picture…"));
    this.name = h("span", { id: "wallpaper-name", class: "mono" }, tr("未选择图片", "No picture chosen"));
    this.dropHint = h("span", { class: "muted" }, framing ? tr("也可以把图片拖到窗口里", "or drop a picture onto the window") : "");
    this.errorBox = h("div", { id: "wallpaper-error", class: "bad", role: "alert" });
    this.fit = h("div", { id: "wallpaper-fit", class: "muted num" });
    this.x1 = h("canvas", { id: "wallpaper-1x", class: "wall x1", width: kWidth, height: kHeight, "aria-label": tr("壁纸原始大小", "Wallpaper at 1×") });
    this.zoomed = h("canvas", { id: "wallpaper-3x", class: "wall zoomed", width: kWidth, height: kHeight, tabindex: "0",
      "aria-label": tr("壁纸放大：拖动选择显示的部分，方向键移动，+/− 缩放", "Wallpaper enlarged: drag to choose what shows, arrow keys move, +/− zoom") });
    this.zoomSelect = h("select", { id: "wallpaper-zoom", "aria-label": tr("放大倍数", "Zoom"), onchange: () => this.zoomChosen() },
      kPreviewZooms.map((z) => h("option", { value: z, selected: z === "3" }, `${z}×`)));
    this.zoomNote = h("span", { id: "wallpaper-zoom-note", class: "muted" });
    const button = (id, text, label, onclick) => h("button", { id, "aria-label": label, title: label, onclick }, text);
    this.zoomOut = button("wallpaper-zoom-out", "−", tr("缩小", "Zoom out"), () => this.change((p, f) => zoomed(p, f, 1 / kZoomStep)));
    this.zoomIn = button("wallpaper-zoom-in", "+", tr("放大", "Zoom in"), () => this.change((p, f) => zoomed(p, f, kZoomStep)));
    this.turnLeft = button("wallpaper-turn-left", "⟲", tr("向左转 90°", "Turn 90° anticlockwise"), () => this.change((p, f) => turned(p, f, -1)));
    this.turnRight = button("wallpaper-turn-right", "⟳", tr("向右转 90°", "Turn 90° clockwise"), () => this.change((p, f) => turned(p, f, 1)));
    this.mode = h("select", { id: "wallpaper-mode", "aria-label": tr("填满或完整显示", "Fill or fit"),
      onchange: () => this.change((p, f) => withFit(p, f, this.mode.value === "fit")) },
      h("option", { value: "fill" }, tr("填满屏幕", "Fill the display")), h("option", { value: "fit" }, tr("完整显示（加边）", "Fit whole, with bars")));
    this.bar = h("input", { id: "wallpaper-bar", type: "color", value: "#ffffff", "aria-label": tr("边的颜色", "Bar colour"),
      oninput: () => this.change((p, f) => ({ ...f, bar: this.bar.value.toLowerCase() })) });
    this.reset = button("wallpaper-reset", tr("复原", "Reset"), tr("回到默认取景", "Back to the default frame"),
      () => this.change((p) => defaultFrame(p.width, p.height)));
    this.lastFrame = button("wallpaper-last-frame", tr("上次的取景", "Last frame"), tr("使用这张图片上次的取景", "Use this picture's last frame"),
      () => this.image && this.image.remembered && this.change(() => this.image.remembered));
    this.framingLine = h("div", { id: "wallpaper-framing", class: "muted num", "aria-live": "polite" });
    this.controls = h("div", { id: "wallpaper-controls", class: "row" }, this.zoomOut, this.zoomIn, this.turnLeft, this.turnRight,
      this.mode, this.bar, this.reset, this.lastFrame);
    this.channel = h("select", { id: "wallpaper-channel", "aria-label": tr("发送通道", "Channel") }, channelOptions());
    this.sendButton = h("button", { id: "wallpaper-send", class: "primary", onclick: () => this.send() });
    this.cancelButton = h("button", { id: "wallpaper-cancel", class: "danger", onclick: () => this.sending && this.sending.stop("cancel") }, tr("取消", "Cancel"));
    this.saveButton = h("button", { id: "wallpaper-save", onclick: () => this.save() }, tr("另存为 PNG…", "Save as PNG…"));
    this.copyButton = h("button", { id: "wallpaper-copy", onclick: () => this.copy() }, tr("复制为 PNG", "Copy as PNG"));
    this.progressBar = h("div");
    this.progress = h("div", { id: "wallpaper-progress", class: "progress", role: "progressbar", "aria-valuemin": "0", "aria-valuemax": "100",
      "aria-valuenow": "0", "aria-label": tr("壁纸发送进度", "Wallpaper sending progress") }, this.progressBar);
    this.sendState = h("span", { id: "wallpaper-send-state", class: "state", role: "status", "aria-live": "polite" });
    this.why = new LinkHint(link, "wallpaper");
    this.preview = h("div", { id: "wallpaper-preview" },
      this.fit, this.framingLine, this.controls,
      h("div", { class: "row nowrap" }, this.channel, this.sendButton, this.cancelButton, this.saveButton, this.copyButton),
      h("div", { class: "row" }, this.progress, this.sendState), this.why.el,
      h("div", { class: "row" }, h("span", { class: "muted" }, tr("原始大小 240 × 112", "Actual size 240 × 112"))), this.x1,
      h("div", { class: "row" }, h("span", { class: "muted" }, tr("放大", "Enlarged")), this.zoomSelect, this.zoomNote), this.zoomed);
    this.el = h("section", { class: "pane", dataset: { pane: "wallpaper" } },
      h("div", { class: "row" }, this.pickButton, this.name, this.dropHint), this.errorBox, this.preview);
    if (typeof ResizeObserver === "function") new ResizeObserver(() => this.ctx.mark(this)).observe(this.el);
    this.wirePointer(this.zoomed, () => Number(this.zoomed.dataset.zoom) || 1);
    this.wirePointer(this.x1, () => 1);
    this.zoomed.addEventListener("keydown", (e) => this.key(e));
    link.onChange(() => this.linkChanged());
    listen({ onPictureDropped: (b) => this.dropped(b), onPinch: (b) => this.pinched(b) }, (name, e) => this.ctx.report(String(e && e.message ? e.message : e), "wallpaper"), "K4Desktop");
  }

  get framing() {
    return Boolean(this.image && this.image.picture);
  }

  async pick() {
    if (this.busy) return;
    const framing = desktop.has("openWallpaperPicture");
    await this.opening(framing ? desktop.call("openWallpaperPicture") : platform.pickWallpaperRgba240x112());
  }

  /** A file dropped onto the window opens here, exactly as if it had been picked, while this panel shows. */
  async dropped(body) {
    if (typeof body.drop !== "string") return;
    if (this.el.dataset.active === undefined) {
      this.ctx.status(tr("要把图片做成壁纸，请先打开“壁纸”面板再拖入", "To make a wallpaper of a dropped picture, open the Wallpaper panel and drop it there"),
        "info", this.ctx.activePane);
      return;
    }
    if (this.busy) return;
    await this.opening(desktop.call("openDroppedPicture", body.drop));
  }

  async opening(call) {
    this.busy = true;
    this.ctx.mark(this);
    const r = await call;
    this.busy = false;
    if (!r.ok) this.failed(r.error);
    else if (r.value === null || r.value === undefined) this.ctx.status(tr("没有选择图片", "No picture chosen"), "info", "wallpaper");
    else await this.converted(r.value);
    this.ctx.mark(this);
  }

  failed(error) {
    const help = codeHelp(error.code);
    const message = nativeText(error.message, error.code);
    this.error = help ? `${message}${tr("：", ": ")}${help}` : tr(`图片转换失败：${message}`, `The picture could not be converted: ${message}`);
    if (this.image) {
      this.error += tr(`（下方仍是上一张图片 ${this.image.name}）`, ` (below is still the previous picture, ${this.image.name})`);
      // Opening another picture let the previous one's working copy go: what is shown stays, but
      // it can no longer be reframed.
      if (this.image.picture) this.image.picture = null;
    }
    this.ctx.report(this.error, "wallpaper");
  }

  async converted(v) {
    const bytes = typeof v === "object" ? base64ToBytes(v.base64Rgba) : null;
    if (!bytes || bytes.length !== kRgbaLength) {
      const n = bytes ? bytes.length : 0;
      this.error = tr(`转换结果不是 240 × 112 的 RGBA 像素（${n} 字节，应为 ${kRgbaLength}）`, `The result is not 240 × 112 RGBA pixels (${n} bytes, not ${kRgbaLength})`);
      this.ctx.report(this.error, "wallpaper");
      return;
    }
    const name = typeof v.name === "string" ? v.name : tr("(未命名)", "(unnamed)");
    const picture = typeof v.handle === "string" && Number.isInteger(v.width) && Number.isInteger(v.height) ? {
      handle: v.handle, name, width: v.width, height: v.height, fileBytes: v.fileBytes,
      maxZoom: num(v.maxZoom) || 1, fitZoomLevel: num(v.fitZoomLevel) || 1, fitZoomTurned: num(v.fitZoomTurned) || 1,
    } : null;
    const fit = fitOf(picture ? picture.width : v.sourceWidth, picture ? picture.height : v.sourceHeight);
    this.image = { name, bytes, fit, picture, frame: picture ? defaultFrame(picture.width, picture.height) : null, shown: null, remembered: null };
    if (picture) {
      this.image.shown = fittingOf(picture, this.image.frame);
      const frames = await this.rememberedFrames();
      const entry = frames.find((e) => e.key === pictureKey(picture));
      if (entry && !isDefault(picture, entry.frame)) this.image.remembered = entry.frame;
    }
    this.error = "";
    this.drawn = false;
    this.ctx.status(tr(`壁纸已转换：${this.image.name}`, `Wallpaper converted: ${this.image.name}`), "ok", "wallpaper");
  }

  async rememberedFrames() {
    if (!this.frames) {
      const r = await platform.storageGet(kFramesKey);
      this.frames = r.ok && typeof r.value === "string" ? parseFrames(r.value) : [];
    }
    return this.frames;
  }

  /** Applies `how` to the current frame and has the result drawn. */
  change(how) {
    // While another picture opens, the one shown is being let go of.
    if (!this.framing || this.busy) return;
    const next = how(this.image.picture, this.image.frame);
    if (!next) return;
    this.image.frame = next;
    this.requestFrame();
    this.ctx.mark(this);
  }

  // One frame is drawn at a time; while it is, only the latest frame asked for waits, so the
  // preview follows a drag without a queue building up behind it.
  async requestFrame() {
    if (this.rendering) {
      this.wanted = true;
      return;
    }
    this.rendering = true;
    try {
      do {
        this.wanted = false;
        const image = this.image;
        if (!image || !image.picture) return;
        const r = await desktop.call("renderWallpaperFrame", image.picture.handle, JSON.stringify(image.frame));
        if (image !== this.image) continue;
        if (!r.ok) {
          if (r.error.code === "FRAME_STALE") image.picture = null;
          this.ctx.report(tr(`无法重新取景：${nativeText(r.error.message)}`, `Could not reframe: ${nativeText(r.error.message)}`), "wallpaper");
          this.ctx.mark(this);
          return;
        }
        const bytes = base64ToBytes(r.value.base64Rgba);
        const frame = parseJson(r.value.frame);
        if (!bytes || bytes.length !== kRgbaLength || !frame) continue;
        image.bytes = bytes;
        // The native side applied the drag limits: the page goes on from where the picture really is,
        // unless the user has moved on meanwhile.
        if (!this.wanted) image.frame = frame;
        image.shown = { width: r.value.shownWidth, height: r.value.shownHeight };
        this.drawn = false;
        this.ctx.mark(this);
        this.remember(image, frame);
      } while (this.wanted);
    } finally {
      this.rendering = false;
    }
  }

  remember(image, frame) {
    if (!this.frames) return;
    this.frames = rememberFrame(this.frames, pictureKey(image.picture), frame);
    clearTimeout(this.saveTimer);
    // Written once the user pauses, not on every step of a drag.
    this.saveTimer = setTimeout(() => this.ctx.settings.set(kFramesKey, JSON.stringify(this.frames)), 400);
  }

  /** A touchpad pinch (reported by the native side, which WebKit would take for page magnification). */
  pinched(body) {
    const scale = num(body.scale);
    if (!this.framing || !this.hovered || !(scale > 0)) return;
    if (body.phase === "begin" || !this.pinchFrom) this.pinchFrom = this.image.frame.zoom;
    const from = this.pinchFrom;
    this.change((p, f) => zoomed(p, { ...f, zoom: from }, scale));
    if (body.phase === "end") this.pinchFrom = null;
  }

  wirePointer(canvas, scale) {
    let last = null;
    canvas.addEventListener("pointerenter", () => { this.hovered = canvas; });
    canvas.addEventListener("pointerleave", () => { if (this.hovered === canvas) this.hovered = null; });
    canvas.addEventListener("pointerdown", (e) => {
      if (!this.framing || e.button !== 0) return;
      last = { x: e.clientX, y: e.clientY };
      canvas.setPointerCapture(e.pointerId);
      canvas.classList.add("dragging");
      e.preventDefault();
    });
    canvas.addEventListener("pointermove", (e) => {
      if (!last) return;
      // Pointer positions are window pixels: one pixel of the picture under the frame is the
      // preview's own enlargement times the page's zoom.
      const s = scale() * (Number(document.documentElement.dataset.zoom) || 1);
      const dx = (e.clientX - last.x) / s, dy = (e.clientY - last.y) / s;
      last = { x: e.clientX, y: e.clientY };
      this.change((p, f) => dragged(p, f, dx, dy));
    });
    const end = () => {
      last = null;
      canvas.classList.remove("dragging");
    };
    canvas.addEventListener("pointerup", end);
    canvas.addEventListener("pointercancel", end);
    // A wheel step, or a pinch on a touchpad (which arrives as a wheel with Ctrl held), zooms.
    canvas.addEventListener("wheel", (e) => {
      if (!this.framing) return;
      e.preventDefault();
      const factor = Math.exp(-e.deltaY * (e.ctrlKey ? 0.01 : 0.002));
      this.change((p, f) => zoomed(p, f, factor));
    }, { passive: false });
  }

  key(e) {
    if (!this.framing) return;
    const step = e.shiftKey ? 10 : 2;
    const moves = { ArrowLeft: [step, 0], ArrowRight: [-step, 0], ArrowUp: [0, step], ArrowDown: [0, -step] };
    if (moves[e.key]) this.change((p, f) => dragged(p, f, ...moves[e.key]));
    else if (e.key === "+" || e.key === "=") this.change((p, f) => zoomed(p, f, kZoomStep));
    else if (e.key === "-" || e.key === "_") this.change((p, f) => zoomed(p, f, 1 / kZoomStep));
    else return;
    e.preventDefault();
  }

  /** Sends the pixels on the chosen channel, in the Upload panel's chunk size, with the progress here. */
  async send() {
    if (!this.image || !this.link.ready || this.sending) return;
    if (this.upload.state === "running") {
      this.ctx.report(tr("另一个上传正在进行", "Another upload is running"), "wallpaper");
      return;
    }
    const n = parseChunkSize(this.upload.chunk.value);
    const size = n.value || 128;
    const bytes = this.image.bytes.slice();
    const channel = this.channel.value;
    let stop;
    const stopped = new Promise((resolve) => { stop = resolve; });
    this.sending = { sent: 0, total: bytes.length, state: "running", detail: "", stop };
    this.link.sending = "wallpaper";
    this.ctx.mark(this);
    await ble.setHighPriority(true);
    await platform.setKeepScreenOn(true);
    let outcome = { state: "done", detail: formatBytes(bytes.length) };
    for (let at = 0; at < bytes.length; at += size) {
      if (!this.link.ready) { outcome = { state: "failed", detail: tr("连接已断开", "the link was lost") }; break; }
      const b64 = bytesToBase64(bytes.subarray(at, Math.min(bytes.length, at + size)));
      const write = channel === "ota" ? ble.writeOta(b64) : ble.writeRxTx(b64, channel === "rxtx-resp");
      const r = await Promise.race([write, stopped]);
      if (r === "cancel") { outcome = { state: "cancelled", detail: formatBytes(at) }; break; }
      if (r === "lost") { outcome = { state: "failed", detail: tr("连接已断开", "the link was lost") }; break; }
      if (!r.ok || r.value !== true) {
        outcome = { state: "failed", detail: r.ok ? tr("设备未确认", "not accepted") : nativeText(r.error.message) };
        break;
      }
      this.sending.sent = Math.min(bytes.length, at + size);
      this.ctx.mark(this);
    }
    this.link.sending = null;
    await ble.setHighPriority(false);
    await platform.setKeepScreenOn(false);
    this.sending = { ...this.sending, ...outcome, stop: null };
    if (outcome.state === "done") this.ctx.status(tr(`壁纸已发送：${this.image.name}`, `Wallpaper sent: ${this.image.name}`), "ok", "wallpaper");
    else if (outcome.state === "failed") this.ctx.report(tr(`壁纸发送失败：${outcome.detail}`, `Sending the wallpaper failed: ${outcome.detail}`), "wallpaper");
    const done = this.sending;
    this.sending = null;
    this.lastSend = done;
    this.ctx.mark(this);
  }

  /** The link changed: a lost link ends a running send. */
  linkChanged() {
    if (this.sending && this.sending.stop && !this.link.ready) this.sending.stop("lost");
  }

  async save() {
    if (!this.image || !desktop.has("saveWallpaperPng")) return;
    const base = this.image.name.replace(/\.[^.]*$/, "");
    const r = await desktop.call("saveWallpaperPng", bytesToBase64(this.image.bytes), `${base}-240x112.png`);
    if (!r.ok) this.ctx.report(tr(`保存失败：${nativeText(r.error.message)}`, `Could not save: ${nativeText(r.error.message)}`), "wallpaper");
    else if (r.value && typeof r.value.name === "string") this.ctx.status(tr(`壁纸已保存为 ${r.value.name}`, `Wallpaper saved as ${r.value.name}`), "ok", "wallpaper");
  }

  async copy() {
    if (!this.image) return;
    const ok = await copyPng(this.x1);
    if (ok) this.ctx.status(tr("已把壁纸复制为 PNG", "Wallpaper copied as PNG"), "ok", "wallpaper");
    else this.ctx.report(tr("复制失败：剪贴板不接受图片", "Copy failed: the clipboard does not take pictures here"), "wallpaper");
  }

  /** The pane became visible: its canvases are painted again from the kept pixels. */
  shown() {
    this.drawn = false;
  }

  render() {
    this.pickButton.disabled = this.busy;
    setText(this.name, this.busy ? tr("正在打开…", "Opening…") : this.image ? this.image.name : tr("未选择图片", "No picture chosen"));
    setText(this.errorBox, this.error);
    this.preview.hidden = !this.image;
    if (!this.image) return;
    setText(this.fit, tr(`适配：${describeFit(this.image.fit, tr)}`, `Fit: ${describeFit(this.image.fit, tr)}`));
    this.renderFraming();
    this.renderSend();
    this.copyButton.setAttribute("aria-label", tr(`把壁纸 ${this.image.name} 复制为 PNG`, `Copy the wallpaper ${this.image.name} as PNG`));
    this.saveButton.hidden = !desktop.has("saveWallpaperPng");
    this.why.render();
    this.renderZoom();
    if (!this.drawn && this.el.dataset.active !== undefined) {
      const data = new ImageData(new Uint8ClampedArray(this.image.bytes), kWidth, kHeight);
      for (const c of [this.x1, this.zoomed]) c.getContext("2d").putImageData(data, 0, 0);
      this.preview.dataset.name = this.image.name;
      this.preview.dataset.frame = this.image.frame ? JSON.stringify(this.image.frame) : "";
      this.drawn = true;
    }
  }

  renderFraming() {
    const framing = this.framing;
    this.controls.hidden = !framing;
    this.fit.hidden = false;
    this.fit.style.visibility = "";
    this.framingLine.hidden = !framing;
    this.el.classList.toggle("framing", framing);
    if (!framing) return;
    const { picture, frame, shown } = this.image;
    // How today's rule fitted the picture says nothing of a frame the user chose. The line keeps
    // its place while blank: the preview below it must not jump under the pointer that is zooming
    // or dragging it (nor newer WebKit's scroll anchoring move the panel's scroll position instead).
    this.fit.style.visibility = isDefault(picture, frame) ? "" : "hidden";
    setText(this.framingLine, fittingLine(picture, shown || fittingOf(picture, frame), frame.zoom, tr));
    this.zoomOut.disabled = frame.zoom <= minZoom(picture, frame) + 1e-9;
    this.zoomIn.disabled = frame.zoom >= picture.maxZoom - 1e-9;
    this.mode.value = frame.fit ? "fit" : "fill";
    this.bar.hidden = !frame.fit;
    if (this.bar.value.toLowerCase() !== frame.bar) this.bar.value = frame.bar;
    this.reset.disabled = isDefault(picture, frame);
    for (const b of [this.turnLeft, this.turnRight, this.lastFrame]) b.disabled = this.busy;
    if (this.busy) for (const b of [this.zoomOut, this.zoomIn, this.reset]) b.disabled = true;
    this.mode.disabled = this.busy;
    this.bar.disabled = this.busy;
    this.lastFrame.hidden = !this.image.remembered;
  }

  renderSend() {
    const s = this.sending || this.lastSend;
    const running = Boolean(this.sending);
    setText(this.sendButton, tr(`发送 ${kRgbaLength.toLocaleString("en")} 字节`, `Send ${kRgbaLength.toLocaleString("en")} bytes`));
    this.sendButton.disabled = !this.link.ready || running;
    this.sendButton.setAttribute("aria-label", tr(`发送壁纸 ${this.image.name} 的 ${kRgbaLength} 字节`, `Send the ${kRgbaLength} bytes of the wallpaper ${this.image.name}`));
    this.cancelButton.hidden = !running;
    this.progress.hidden = !s;
    const pct = s ? Math.floor((s.sent / s.total) * 100) : 0;
    this.progressBar.style.width = `${pct}%`;
    this.progress.setAttribute("aria-valuenow", String(pct));
    this.progress.dataset.state = s ? s.state : "";
    this.sendState.dataset.state = s ? s.state : "";
    const label = s ? { running: tr("发送中…", "Sending…"), done: tr("已发送", "Sent"), cancelled: tr("已取消", "Cancelled"), failed: tr("发送失败", "Failed") }[s.state] : "";
    setText(this.sendState, s ? `${label} ${pct} %${s.detail ? ` ${s.detail}` : ""}` : "");
  }

  zoomChosen() {
    this.ctx.settings.set(kPreviewZoomKey, this.zoomSelect.value);
    this.ctx.mark(this);
  }

  /** The remembered zoom of the enlarged preview; anything but 2, 3 or 4 keeps 3. */
  restore(zoom) {
    if (kPreviewZooms.includes(zoom)) this.zoomSelect.value = zoom;
    this.ctx.mark(this);
  }

  // The enlarged preview stays a whole multiple of the pixels: in a narrow window it steps down
  // to the largest multiple that fits instead of being squeezed.
  renderZoom() {
    const want = Number(this.zoomSelect.value);
    const room = this.preview.clientWidth || this.el.clientWidth;
    const fits = room > 0 ? Math.max(1, Math.floor(room / kWidth)) : want;
    const z = Math.min(want, fits);
    this.zoomed.style.width = `${kWidth * z}px`;
    this.zoomed.style.height = `${kHeight * z}px`;
    this.zoomed.dataset.zoom = String(z);
    setText(this.zoomNote, z < want ? tr(`窗口太窄，按 ${z}× 显示`, `shown at ${z}×: the window is too narrow`) : "");
  }
}

// What of the picture a frame shows, worked out on the page until the native answer comes.
function fittingOf(picture, frame) {
  const across = frame.turns % 2 !== 0;
  const w = across ? picture.height : picture.width, hgt = across ? picture.width : picture.height;
  const fit = fitOf(w, hgt);
  const per = fit ? (frame.zoom * Math.max(kWidth / w, kHeight / hgt)) : 1;
  return { width: Math.min(w, kWidth / per), height: Math.min(hgt, kHeight / per) };
}

async function copyPng(canvas) {
  try {
    if (typeof ClipboardItem !== "function" || !navigator.clipboard || !navigator.clipboard.write) return false;
    // WebKit lets the page write the clipboard only while the click is being handled: the write
    // starts at once and the PNG follows as a promise.
    const png = new Promise((resolve, reject) => canvas.toBlob((b) => (b ? resolve(b) : reject(new Error("no PNG"))), "image/png"));
    await navigator.clipboard.write([new ClipboardItem({ "image/png": png })]);
    return true;
  } catch {
    return false;
  }
}

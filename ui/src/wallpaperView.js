// The wallpaper panel: the 240 x 112 RGBA result of the conversion, drawn pixel for pixel at 1x and
// at an integer zoom without smoothing, how the picture was fitted, and what to do with it next:
// send its bytes on a channel (as an upload) or copy it as a PNG.

import { h, setText } from "./dom.js";
import { platform } from "./native.js";
import { base64ToBytes } from "./codec.js";
import { channelOptions } from "./uploadView.js";
import { describeFit, fitOf, kWallHeight as kHeight, kWallWidth as kWidth } from "./fit.js";
import { nativeText, tr } from "./i18n.js";
import { LinkHint } from "./linkHint.js";

export const kRgbaLength = kWidth * kHeight * 4;

const codeHelp = (code) => ({
  IMG_DECODE: tr("无法读取这个文件，或者它不是图片。请换一张 PNG、JPEG 等格式的图片。", "The file cannot be read or is not a picture. Choose a PNG, JPEG or similar picture."),
  IMG_CTX: tr("无法为图片分配内存，请关闭其他程序后重试。", "There was no memory for the picture; close other programs and try again."),
})[code];

export class WallpaperView {
  constructor(ctx, link, upload) {
    this.ctx = ctx;
    this.link = link;
    this.upload = upload;
    this.image = null; // { name, bytes, fit }
    this.error = "";
    this.busy = false;
    this.pickButton = h("button", { id: "wallpaper-pick", class: "primary", onclick: () => this.pick() }, tr("选择图片…", "Choose picture…"));
    this.name = h("span", { id: "wallpaper-name", class: "mono" }, tr("未选择图片", "No picture chosen"));
    this.errorBox = h("div", { id: "wallpaper-error", class: "bad", role: "alert" });
    this.fit = h("div", { id: "wallpaper-fit", class: "muted num" });
    this.x1 = h("canvas", { id: "wallpaper-1x", class: "wall x1", width: kWidth, height: kHeight, "aria-label": tr("壁纸原始大小", "Wallpaper at 1×") });
    this.zoomed = h("canvas", { id: "wallpaper-3x", class: "wall zoomed", width: kWidth, height: kHeight, "aria-label": tr("壁纸放大", "Wallpaper enlarged") });
    this.zoomSelect = h("select", { id: "wallpaper-zoom", "aria-label": tr("放大倍数", "Zoom"), onchange: () => this.ctx.mark(this) },
      [2, 3, 4].map((z) => h("option", { value: String(z), selected: z === 3 }, `${z}×`)));
    this.zoomNote = h("span", { id: "wallpaper-zoom-note", class: "muted" });
    this.channel = h("select", { id: "wallpaper-channel", "aria-label": tr("发送通道", "Channel") }, channelOptions());
    this.sendButton = h("button", { id: "wallpaper-send", class: "primary", onclick: () => this.send() });
    this.copyButton = h("button", { id: "wallpaper-copy", onclick: () => this.copy() }, tr("复制为 PNG", "Copy as PNG"));
    this.why = new LinkHint(link, "wallpaper");
    this.preview = h("div", { id: "wallpaper-preview" },
      this.fit,
      h("div", { class: "row nowrap" }, this.channel, this.sendButton, this.copyButton), this.why.el,
      h("div", { class: "row" }, h("span", { class: "muted" }, tr("原始大小 240 × 112", "Actual size 240 × 112"))), this.x1,
      h("div", { class: "row" }, h("span", { class: "muted" }, tr("放大", "Enlarged")), this.zoomSelect, this.zoomNote), this.zoomed);
    this.el = h("section", { class: "pane", dataset: { pane: "wallpaper" } },
      h("div", { class: "row" }, this.pickButton, this.name), this.errorBox, this.preview);
    if (typeof ResizeObserver === "function") new ResizeObserver(() => this.ctx.mark(this)).observe(this.el);
  }

  async pick() {
    if (this.busy) return;
    this.busy = true;
    this.ctx.mark(this);
    const r = await platform.pickWallpaperRgba240x112();
    this.busy = false;
    if (!r.ok) this.failed(r.error);
    else if (r.value === null || r.value === undefined) this.ctx.status(tr("没有选择图片", "No picture chosen"));
    else this.converted(r.value);
    this.ctx.mark(this);
  }

  failed(error) {
    const help = codeHelp(error.code);
    const message = nativeText(error.message, error.code);
    this.error = help ? `${message}${tr("：", ": ")}${help}` : tr(`图片转换失败：${message}`, `The picture could not be converted: ${message}`);
    if (this.image) this.error += tr(`（下方仍是上一张图片 ${this.image.name}）`, ` (below is still the previous picture, ${this.image.name})`);
    this.ctx.report(this.error, "wallpaper");
  }

  converted(v) {
    const bytes = typeof v === "object" ? base64ToBytes(v.base64Rgba) : null;
    if (!bytes || bytes.length !== kRgbaLength) {
      const n = bytes ? bytes.length : 0;
      this.error = tr(`转换结果不是 240 × 112 的 RGBA 像素（${n} 字节，应为 ${kRgbaLength}）`, `The result is not 240 × 112 RGBA pixels (${n} bytes, not ${kRgbaLength})`);
      this.ctx.report(this.error, "wallpaper");
      return;
    }
    // The source size comes with the result where the conversion reports it.
    const fit = fitOf(v.sourceWidth, v.sourceHeight);
    this.image = { name: typeof v.name === "string" ? v.name : tr("(未命名)", "(unnamed)"), bytes, fit };
    this.error = "";
    this.drawn = false;
    this.ctx.status(tr(`壁纸已转换：${this.image.name}`, `Wallpaper converted: ${this.image.name}`), "ok");
  }

  /** Hands the pixels to the upload, which sends them in chunks on the chosen channel. */
  send() {
    if (!this.image || !this.link.ready) return;
    const base = this.image.name.replace(/\.[^.]*$/, "");
    if (!this.upload.load(`${base}.rgba`, this.image.bytes, this.channel.value)) {
      this.ctx.report(tr("另一个上传正在进行", "Another upload is running"), "wallpaper");
      return;
    }
    this.ctx.showTab("upload");
    this.upload.start(0);
  }

  async copy() {
    if (!this.image) return;
    const ok = await copyPng(this.x1);
    if (ok) this.ctx.status(tr("已把壁纸复制为 PNG", "Wallpaper copied as PNG"), "ok");
    else this.ctx.report(tr("复制失败：剪贴板不接受图片", "Copy failed: the clipboard does not take pictures here"), "wallpaper");
  }

  /** The pane became visible: its canvases are painted again from the kept pixels. */
  shown() {
    this.drawn = false;
  }

  render() {
    this.pickButton.disabled = this.busy;
    setText(this.name, this.busy ? tr("正在选择…", "Choosing…") : this.image ? this.image.name : tr("未选择图片", "No picture chosen"));
    setText(this.errorBox, this.error);
    this.preview.hidden = !this.image;
    if (!this.image) return;
    setText(this.fit, tr(`适配：${describeFit(this.image.fit, tr)}`, `Fit: ${describeFit(this.image.fit, tr)}`));
    setText(this.sendButton, tr(`发送 ${kRgbaLength.toLocaleString("en")} 字节`, `Send ${kRgbaLength.toLocaleString("en")} bytes`));
    this.sendButton.disabled = !this.link.ready;
    this.sendButton.setAttribute("aria-label", tr(`发送壁纸 ${this.image.name} 的 ${kRgbaLength} 字节`, `Send the ${kRgbaLength} bytes of the wallpaper ${this.image.name}`));
    this.copyButton.setAttribute("aria-label", tr(`把壁纸 ${this.image.name} 复制为 PNG`, `Copy the wallpaper ${this.image.name} as PNG`));
    this.why.render();
    this.renderZoom();
    if (!this.drawn && this.el.dataset.active !== undefined) {
      const data = new ImageData(new Uint8ClampedArray(this.image.bytes), kWidth, kHeight);
      for (const c of [this.x1, this.zoomed]) c.getContext("2d").putImageData(data, 0, 0);
      this.preview.dataset.name = this.image.name;
      this.drawn = true;
    }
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

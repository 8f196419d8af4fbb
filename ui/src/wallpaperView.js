// The wallpaper preview: the 240 x 112 RGBA result of the conversion, drawn pixel for pixel once
// at its real size and once enlarged without smoothing.

import { h, setText } from "./dom.js";
import { platform } from "./native.js";
import { base64ToBytes } from "./codec.js";

export const kWidth = 240;
export const kHeight = 112;
export const kRgbaLength = kWidth * kHeight * 4;

const kCodeHelp = {
  IMG_DECODE: "无法读取这个文件，或者它不是图片。请换一张 PNG、JPEG 等格式的图片。",
  IMG_CTX: "无法为图片分配内存，请关闭其他程序后重试。",
};

export class WallpaperView {
  constructor(ctx) {
    this.ctx = ctx;
    this.image = null; // { name, bytes }
    this.error = "";
    this.busy = false;
    this.pickButton = h("button", { id: "wallpaper-pick", class: "primary", onclick: () => this.pick() }, "选择图片…");
    this.name = h("span", { id: "wallpaper-name", class: "mono" }, "未选择图片");
    this.errorBox = h("div", { id: "wallpaper-error", class: "bad" });
    this.x1 = h("canvas", { id: "wallpaper-1x", class: "wall x1", width: kWidth, height: kHeight });
    this.x3 = h("canvas", { id: "wallpaper-3x", class: "wall x3", width: kWidth, height: kHeight });
    this.preview = h("div", { id: "wallpaper-preview" },
      h("div", { class: "row" }, h("span", { class: "muted" }, "原始大小 240 × 112")), this.x1,
      h("div", { class: "row" }, h("span", { class: "muted" }, "放大 3 倍")), this.x3);
    this.el = h("section", { class: "pane", dataset: { pane: "wallpaper" } },
      h("div", { class: "row" }, this.pickButton, this.name), this.errorBox, this.preview);
  }

  async pick() {
    if (this.busy) return;
    this.busy = true;
    this.ctx.mark(this);
    const r = await platform.pickWallpaperRgba240x112();
    this.busy = false;
    if (!r.ok) {
      const help = kCodeHelp[r.error.code];
      this.error = help ? `${r.error.message}：${help}` : `图片转换失败：${r.error.message}`;
      if (this.image) this.error += `（下方仍是上一张图片 ${this.image.name}）`;
      this.ctx.report(this.error);
    } else if (r.value === null || r.value === undefined) {
      this.ctx.status("没有选择图片");
    } else {
      const v = r.value;
      const bytes = typeof v === "object" ? base64ToBytes(v.base64Rgba) : null;
      if (!bytes || bytes.length !== kRgbaLength) {
        this.error = `转换结果不是 240 × 112 的 RGBA 像素（${bytes ? bytes.length : 0} 字节，应为 ${kRgbaLength}）`;
        this.ctx.report(this.error);
      } else {
        this.image = { name: typeof v.name === "string" ? v.name : "(未命名)", bytes };
        this.error = "";
        this.drawn = false;
        this.ctx.status(`壁纸已转换：${this.image.name}`, "ok");
      }
    }
    this.ctx.mark(this);
  }

  render() {
    this.pickButton.disabled = this.busy;
    setText(this.name, this.busy ? "正在选择…" : this.image ? this.image.name : "未选择图片");
    setText(this.errorBox, this.error);
    this.preview.hidden = !this.image;
    if (this.image && !this.drawn) {
      const data = new ImageData(new Uint8ClampedArray(this.image.bytes), kWidth, kHeight);
      for (const c of [this.x1, this.x3]) c.getContext("2d").putImageData(data, 0, 0);
      this.preview.dataset.name = this.image.name;
      this.drawn = true;
    }
  }
}

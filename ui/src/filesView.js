// A text file as the user chose it, and the font files that ship with the application.

import { h, setText } from "./dom.js";
import { platform } from "./native.js";
import { base64ToBytes, formatBytes } from "./codec.js";

export const kFontKey = "k4sync.font.name";
const kShowChars = 200000;

export class TextView {
  constructor(ctx) {
    this.ctx = ctx;
    this.file = null;
    this.pickButton = h("button", { id: "text-pick", class: "primary", onclick: () => this.pick() }, "选择文本文件…");
    this.name = h("span", { id: "text-name", class: "mono" }, "未选择文件");
    this.body = h("pre", { id: "text-body", class: "textbox" });
    this.el = h("section", { class: "pane", dataset: { pane: "text" } },
      h("div", { class: "row" }, this.pickButton, this.name), this.body);
  }

  async pick() {
    this.pickButton.disabled = true;
    const r = await platform.pickTextFile();
    this.pickButton.disabled = false;
    if (!r.ok) this.ctx.report(`读取文本失败：${r.error.message}`);
    else if (r.value === null || r.value === undefined) this.ctx.status("没有选择文件（已取消或无法读取）");
    else if (typeof r.value !== "object" || typeof r.value.text !== "string") this.ctx.report("读取文本失败：返回的内容无效");
    else this.file = { name: typeof r.value.name === "string" ? r.value.name : "(未命名)", text: r.value.text };
    this.ctx.mark(this);
  }

  render() {
    if (!this.file) return;
    const n = [...this.file.text].length;
    setText(this.name, `${this.file.name}（${n} 个字符）`);
    const shown = this.file.text.length > kShowChars ? `${this.file.text.slice(0, kShowChars)}\n…` : this.file.text;
    setText(this.body, shown || "（文件为空，或不是 UTF-8 / GB 18030 文本）");
  }
}

export class FontsView {
  constructor(ctx) {
    this.ctx = ctx;
    this.input = h("input", { id: "font-name", type: "text", placeholder: "字体名（不含 .fnt1）",
      onkeydown: (e) => { if (e.key === "Enter") this.read(); } });
    this.button = h("button", { id: "font-read", class: "primary", onclick: () => this.read() }, "读取");
    this.result = h("div", { id: "font-result" });
    this.el = h("section", { class: "pane", dataset: { pane: "fonts" } },
      h("div", { class: "row" }, "应用自带的字体文件", this.input, this.button), this.result);
  }

  restore(name) {
    if (typeof name === "string") this.input.value = name;
  }

  async read() {
    const name = this.input.value.trim();
    if (!name) {
      this.ctx.report("请输入字体名");
      return;
    }
    this.button.disabled = true;
    const r = await platform.readBundledFont(name);
    this.button.disabled = false;
    this.ctx.settings.set(kFontKey, name);
    this.result.className = "";
    if (!r.ok) {
      this.result.className = "bad";
      setText(this.result, `读取字体失败：${r.error.message}`);
    } else if (r.value === null || r.value === undefined) {
      this.result.className = "warn";
      setText(this.result, `没有找到字体“${name}”`);
    } else {
      const bytes = base64ToBytes(r.value);
      if (!bytes) {
        this.result.className = "bad";
        setText(this.result, `字体“${name}”的内容无法解码`);
      } else {
        this.result.className = "good";
        setText(this.result, `字体“${name}”：${formatBytes(bytes.length)}（${bytes.length} 字节）`);
      }
    }
    this.result.dataset.name = name;
  }

  render() {}
}

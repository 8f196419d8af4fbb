// A text file as the user chose it, and the font files that ship with the application.

import { h, setText } from "./dom.js";
import { desktop, platform } from "./native.js";
import { base64ToBytes, bytesToHex, formatBytes } from "./codec.js";
import { nativeText, tr } from "./i18n.js";

export const kFontKey = "k4sync.font.name";
const kShowChars = 200000;
// The .fnt1 files in the application's resources, named at build time (see ui/CMakeLists.txt).
/* global K4_BUNDLED_FONTS */
export const kBundledFonts = typeof K4_BUNDLED_FONTS !== "undefined" && Array.isArray(K4_BUNDLED_FONTS) ? K4_BUNDLED_FONTS : [];

export class TextView {
  constructor(ctx) {
    this.ctx = ctx;
    this.file = null;
    this.pickButton = h("button", { id: "text-pick", class: "primary", onclick: () => this.pick() }, tr("选择文本文件…", "Choose text file…"));
    this.name = h("span", { id: "text-name" }, tr("未选择文件", "No file chosen"));
    this.facts = h("span", { id: "text-facts", class: "muted num" });
    this.body = h("pre", { id: "text-body", class: "textbox", tabindex: "0", "aria-label": tr("文件内容", "File contents") });
    this.el = h("section", { class: "pane", dataset: { pane: "text" } },
      h("div", { class: "row" }, this.pickButton, this.name, this.facts), this.body);
  }

  async pick() {
    this.pickButton.disabled = true;
    // The desktop module reads the file itself and tells its real size and encoding; a host
    // without it still opens text through the platform's picker.
    const viaDesktop = desktop.has("openTextFile");
    const r = viaDesktop ? await desktop.call("openTextFile") : await platform.pickTextFile();
    this.pickButton.disabled = false;
    const v = r.ok ? r.value : null;
    if (!r.ok && r.error.code === "TEXT_NOT_TEXT") {
      this.file = null;
      setText(this.name, tr("不是文本文件", "Not a text file"));
      setText(this.facts, "");
      setText(this.body, "");
      this.ctx.report(tr(`无法打开：${nativeText(r.error.message)}`, `Cannot open it: ${nativeText(r.error.message)}`), "text");
    } else if (!r.ok) this.ctx.report(tr(`读取文本失败：${nativeText(r.error.message)}`, `Could not read the text: ${nativeText(r.error.message)}`), "text");
    else if (v === null || v === undefined) this.ctx.status(tr("没有选择文件（已取消或无法读取）", "No file chosen (cancelled or unreadable)"), "info", "text");
    else if (typeof v !== "object" || typeof v.text !== "string") this.ctx.report(tr("读取文本失败：返回的内容无效", "Could not read the text: the answer was not text"), "text");
    else if (!viaDesktop && v.text === "") {
      // The platform's picker answers an undecodable file with an empty text, like an empty file.
      this.file = { name: typeof v.name === "string" ? v.name : tr("(未命名)", "(unnamed)"), text: "", size: null, encoding: null, lines: 0 };
      this.ctx.status(tr(`${this.file.name} 是空文件，或不是 UTF-8 / GB 18030 文本`, `${this.file.name} is empty, or not UTF-8 / GB 18030 text`), "info", "text");
    } else {
      this.file = { name: typeof v.name === "string" ? v.name : tr("(未命名)", "(unnamed)"), text: v.text,
        size: Number.isInteger(v.size) ? v.size : null, encoding: typeof v.encoding === "string" ? v.encoding : null,
        lines: Number.isInteger(v.lines) ? v.lines : null };
      this.ctx.status(tr(`已打开 ${this.file.name}`, `Opened ${this.file.name}`), "ok", "text");
    }
    this.ctx.mark(this);
  }

  render() {
    if (!this.file) return;
    const f = this.file;
    const chars = [...f.text].length;
    const lines = f.lines !== null ? f.lines : f.text ? f.text.split("\n").length : 0;
    const n = (x) => x.toLocaleString("en-US");
    const parts = [];
    if (f.size !== null) parts.push(tr(`${n(f.size)} 字节`, `${n(f.size)} bytes`));
    if (f.encoding) parts.push(f.encoding);
    else if (f.size === 0) parts.push(tr("空文件", "empty file"));
    parts.push(tr(`${n(chars)} 个字符`, `${n(chars)} characters`), tr(`${n(lines)} 行`, `${n(lines)} lines`));
    setText(this.name, f.name);
    setText(this.facts, parts.join(" · "));
    const shown = f.text.length > kShowChars ? `${f.text.slice(0, kShowChars)}\n…` : f.text;
    setText(this.body, shown || tr("（文件为空）", "(the file is empty)"));
  }
}

export class FontsView {
  constructor(ctx) {
    this.ctx = ctx;
    this.select = h("select", { id: "font-name", "aria-label": tr("应用自带的字体", "Bundled font") },
      kBundledFonts.map((name) => h("option", { value: name }, name)));
    this.button = h("button", { id: "font-read", class: "primary", onclick: () => this.read() }, tr("读取", "Read"));
    this.result = h("div", { id: "font-result", role: "status" });
    this.preview = h("pre", { id: "font-hex", class: "textbox hexview mono" });
    this.el = h("section", { class: "pane", dataset: { pane: "fonts" } },
      h("div", { class: "row" }, h("label", { for: "font-name" }, tr("应用自带的字体文件", "Font files that ship with K4Sync")), this.select, this.button),
      kBundledFonts.length ? null : h("div", { class: "muted" }, tr("这个版本没有自带字体文件。", "This build ships no font files.")),
      this.result, this.preview);
    this.preview.hidden = true;
  }

  restore(name) {
    if (typeof name === "string" && kBundledFonts.includes(name)) this.select.value = name;
  }

  async read() {
    const name = this.select.value;
    if (!name) return;
    this.button.disabled = true;
    const r = await platform.readBundledFont(name);
    this.button.disabled = false;
    this.ctx.settings.set(kFontKey, name);
    this.show(name, r);
    this.result.dataset.name = name;
  }

  show(name, r) {
    const bytes = r.ok && typeof r.value === "string" ? base64ToBytes(r.value) : null;
    let level = "bad";
    let text;
    if (!r.ok) text = tr(`读取字体失败：${nativeText(r.error.message)}`, `Could not read the font: ${nativeText(r.error.message)}`);
    else if (r.value === null || r.value === undefined) {
      level = "warn";
      text = tr(`没有找到字体“${name}”`, `No font "${name}" found`);
    } else if (!bytes) text = tr(`字体“${name}”的内容无法解码`, `The font "${name}" could not be decoded`);
    else {
      level = "good";
      text = tr(`已读取 ${name}.fnt1：${formatBytes(bytes.length)}（${bytes.length} 字节）`, `Read ${name}.fnt1: ${formatBytes(bytes.length)} (${bytes.length} bytes)`);
    }
    this.result.className = level;
    setText(this.result, text);
    this.preview.hidden = !bytes;
    if (bytes) setText(this.preview, hexPreview(bytes, 64));
    if (level === "good") this.ctx.status(text, "ok", "fonts");
    else this.ctx.report(text, "fonts");
  }

  render() {}
}

/** The first `limit` bytes as hex, sixteen to a line with their offset. */
export function hexPreview(bytes, limit) {
  const lines = [];
  for (let at = 0; at < Math.min(bytes.length, limit); at += 16) {
    const end = Math.min(at + 16, limit, bytes.length);
    lines.push(`${at.toString(16).padStart(4, "0")}  ${bytesToHex(bytes.subarray(at, end))}`);
  }
  if (bytes.length > limit) lines.push(`…  (+${bytes.length - limit})`);
  return lines.join("\n");
}

// The whole of one console entry, below the list: its time and kind, its bytes in hex and as
// text with their count, and its own text, all wrapped, nothing cut.

import { h, setText } from "./dom.js";
import { bytesToHex, bytesToPrintable, formatTime } from "./codec.js";
import { tr } from "./i18n.js";

export class ConsoleDetail {
  constructor({ onCopy, onClose }) {
    this.head = h("span", { class: "num" });
    this.hex = h("div", { id: "console-detail-hex", class: "mono dump" });
    this.txt = h("div", { id: "console-detail-text", class: "dump" });
    this.el = h("div", { id: "console-detail", class: "detail", hidden: true },
      h("div", { class: "row nowrap" }, this.head, h("span", { class: "grow" }),
        h("button", { id: "console-detail-copy", class: "small", onclick: onCopy }, tr("复制此行", "Copy line")),
        h("button", { id: "console-detail-close", class: "small", "aria-label": tr("关闭详情", "Close the detail"), onclick: onClose }, "×")),
      this.hex, this.txt);
  }

  show(e) {
    const n = e.bytes ? e.bytes.length : 0;
    const size = e.bytes ? tr(` · ${n} 字节`, ` · ${n} ${n === 1 ? "byte" : "bytes"}`) : "";
    setText(this.head, `${formatTime(e.time)}  ${e.label}${size}`);
    this.head.dataset.bytes = e.bytes ? String(n) : "";
    this.hex.textContent = e.bytes ? bytesToHex(e.bytes) : "";
    this.hex.hidden = !e.bytes;
    const printable = e.bytes && e.filter !== "battery" ? `"${bytesToPrintable(e.bytes, Infinity)}"` : "";
    this.txt.textContent = [printable, e.text || ""].filter(Boolean).join("  ");
    this.el.hidden = false;
  }

  hide() {
    this.el.hidden = true;
  }
}

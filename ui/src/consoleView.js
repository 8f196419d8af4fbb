// The console: writes on the data and firmware-update channels, every notification per channel
// with time, hex and text, and every log line of the device link. It keeps the last kCap entries;
// a fast stream costs one DOM update per frame, and a new line costs one row.

import { h, setText } from "./dom.js";
import { ble } from "./native.js";
import { base64ToBytes, batteryPercent, bytesToBase64, bytesToHex, bytesToPrintable, formatTime, parsePayload } from "./codec.js";
import { RingLog } from "./models.js";

export const kCap = 2000;
const kRowHeight = 18;
const kChannelLabel = { rxtx: "数据", ota: "固件", battery: "电量" };
const kFilters = [["rxtx", "数据通道"], ["ota", "固件通道"], ["battery", "电量"], ["log", "日志"], ["tx", "发送"]];
const kFormatHint = { hex: "例如 01 02 AB FF", text: "UTF-8 文字", base64: "例如 AQKr/w==" };

export class ConsoleView {
  constructor(ctx, link) {
    this.ctx = ctx;
    this.link = link;
    this.log = new RingLog(kCap);
    this.shown = new Set(kFilters.map(([k]) => k).concat(["err"]));
    this.redrawAll = false;
    this.sending = false;

    this.target = h("select", { id: "console-target" },
      h("option", { value: "rxtx-resp" }, "数据通道（等待响应）"),
      h("option", { value: "rxtx" }, "数据通道（无响应）"),
      h("option", { value: "ota" }, "固件通道"));
    this.format = h("select", { id: "console-format", onchange: () => this.formatChanged() },
      h("option", { value: "hex" }, "十六进制"),
      h("option", { value: "text" }, "文字"),
      h("option", { value: "base64" }, "Base64"));
    this.input = h("input", { id: "console-input", type: "text", class: "grow", placeholder: kFormatHint.hex,
      onkeydown: (e) => { if (e.key === "Enter") this.send(); } });
    this.sendButton = h("button", { id: "console-send", class: "primary", onclick: () => this.send() }, "发送");
    this.counter = h("span", { class: "muted" });
    this.spacer = h("div", { class: "spacer" });
    this.list = h("div", { id: "console-log", class: "log", onscroll: () => this.onScroll() }, this.spacer);
    this.pool = [];
    this.rows = new Map();
    this.visible = [];
    this.seen = -1;
    this.pinned = true;
    this.ownScrollTop = 0;
    const filters = kFilters.map(([k, label]) => h("label", { class: "check" },
      h("input", { type: "checkbox", checked: true, onchange: (e) => this.setFilter(k, e.target.checked) }), label));
    this.el = h("section", { class: "pane", dataset: { pane: "console" } },
      h("div", { class: "row" }, this.target, this.format, this.input, this.sendButton),
      h("div", { class: "row" }, ...filters, h("span", { class: "grow" }), this.counter,
        h("button", { id: "console-copy", onclick: () => this.copy() }, "复制日志"),
        h("button", { id: "console-clear", onclick: () => this.clear() }, "清空")),
      this.list);
  }

  formatChanged() {
    this.input.placeholder = kFormatHint[this.format.value];
    this.ctx.settings.set("k4sync.console.format", this.format.value);
  }

  restore(format) {
    if (typeof format === "string" && Object.hasOwn(kFormatHint, format)) {
      this.format.value = format;
      this.input.placeholder = kFormatHint[format];
    }
  }

  add(entry) {
    entry.time = new Date();
    this.log.push(entry);
    this.ctx.mark(this);
  }

  /** A notification from the device: body as sent by the link. */
  addNotify(body) {
    const channel = typeof body.channel === "string" ? body.channel : "?";
    const bytes = base64ToBytes(typeof body.base64 === "string" ? body.base64 : "");
    if (!bytes) {
      this.add({ kind: "err", filter: "log", label: "错误", text: `收到无法解码的通知（${channel}）` });
      return;
    }
    const known = Object.hasOwn(kChannelLabel, channel);
    const entry = { kind: "rx", filter: known ? channel : "rxtx", label: known ? kChannelLabel[channel] : channel, bytes };
    if (channel === "battery") {
      const level = batteryPercent(bytes);
      entry.text = level === null ? "（不是有效的电量值）" : `${level}%`;
    }
    this.add(entry);
  }

  addLog(message) {
    this.add({ kind: "log", filter: "log", label: "日志", text: message });
  }

  addError(message) {
    this.add({ kind: "err", filter: "err", label: "错误", text: message });
  }

  async send() {
    if (this.sending) return;
    const parsed = parsePayload(this.format.value, this.input.value);
    if (parsed.error) {
      this.ctx.report(`无法发送：${parsed.error}`);
      return;
    }
    if (!this.link.ready) {
      this.ctx.report("无法发送：未连接 K4");
      return;
    }
    const target = this.target.value;
    const b64 = bytesToBase64(parsed.bytes);
    this.sending = true;
    this.sendButton.disabled = true;
    // Logged before the write settles: the device's answer can arrive before its confirmation.
    const label = target === "ota" ? "→固件" : "→数据";
    this.add({ kind: "tx", filter: "tx", label, bytes: parsed.bytes });
    const r = target === "ota" ? await ble.writeOta(b64) : await ble.writeRxTx(b64, target === "rxtx-resp");
    this.sending = false;
    this.sendButton.disabled = false;
    if (!r.ok || r.value !== true) {
      const why = r.ok ? "设备未确认或链路未就绪" : r.error.message;
      this.ctx.report(`写入 ${parsed.bytes.length} 字节失败：${why}`);
    }
  }

  setFilter(kind, on) {
    if (on) this.shown.add(kind);
    else this.shown.delete(kind);
    this.redrawAll = true;
    this.ctx.mark(this);
  }

  clear() {
    this.log.clear();
    this.redrawAll = true;
    this.pinned = true;
    this.ctx.mark(this);
  }

  entryText(e) {
    const parts = [formatTime(e.time), e.label];
    if (e.bytes) parts.push(bytesToHex(e.bytes), `"${bytesToPrintable(e.bytes, Infinity)}"`);
    if (e.text) parts.push(e.text);
    return parts.join("  ");
  }

  async copy() {
    const text = this.log.kept().map((e) => this.entryText(e)).join("\n");
    if (!text) {
      this.ctx.status("日志为空");
      return;
    }
    if (await copyText(text)) this.ctx.status(`已复制 ${this.log.kept().length} 条日志`, "ok");
    else this.ctx.report("复制失败：剪贴板不可用");
  }

  /** One line of the console: time, channel, hex and text; the full line is its tooltip. */
  fillRow(row, e) {
    row.dataset.kind = e.kind;
    row.dataset.channel = e.filter;
    setText(row.t, formatTime(e.time));
    setText(row.k, e.label);
    let hex = "";
    let txt = "";
    if (e.bytes) {
      hex = bytesToHex(e.bytes, 128) || "(空)";
      txt = e.filter === "battery" ? "" : bytesToPrintable(e.bytes, 128);
    }
    if (e.text) txt = txt ? `${txt}  ${e.text}` : e.text;
    setText(row.hex, hex);
    setText(row.txt, txt);
    row.title = e.bytes && e.bytes.length > 128 ? `${e.bytes.length} 字节（复制日志可得全部内容）` : "";
  }

  makeRow() {
    const row = h("div", { class: "e" });
    row.t = h("span", { class: "t" });
    row.k = h("span", { class: "k" });
    row.hex = h("span", { class: "mono" });
    row.txt = h("span", { class: "txt" });
    row.append(row.t, row.k, h("span", { class: "b" }, row.hex, " ", row.txt));
    return row;
  }

  // Only the rows in sight exist: a flood of notifications costs the same few dozen rows per frame
  // however many entries are kept, and every kept entry can still be scrolled to. A row stays with
  // its entry while that entry is in sight, so a new line fills one row and moves the others
  // (their text is neither rewritten nor laid out again).
  render() {
    setText(this.counter, `共 ${this.log.total} 条，保留最近 ${this.log.kept().length} 条`);
    this.counter.dataset.total = String(this.log.total);
    this.counter.dataset.kept = String(this.log.kept().length);
    // A hidden console has no rows in sight; it draws when its tab is chosen.
    if (this.el.dataset.active === undefined) return;
    const list = this.list;
    const wasPinned = this.pinned;
    if (this.log.total !== this.seen || this.redrawAll) {
      this.seen = this.log.total;
      if (this.redrawAll) this.unbindAll();
      this.redrawAll = false;
      this.visible = this.log.kept().filter((e) => this.shown.has(e.filter));
      const height = `${this.visible.length * kRowHeight}px`;
      if (this.spacer.style.height !== height) this.spacer.style.height = height;
    }
    const height = list.clientHeight || 400;
    if (wasPinned) {
      const bottom = Math.max(0, this.visible.length * kRowHeight - height);
      if (list.scrollTop !== bottom) list.scrollTop = bottom;
      this.ownScrollTop = list.scrollTop;
    }
    const first = Math.max(0, Math.floor(list.scrollTop / kRowHeight) - 2);
    const last = Math.min(this.visible.length, first + Math.ceil(height / kRowHeight) + 4);
    this.place(first, last);
  }

  /** Shows visible[first, last) in order, reusing the rows of entries already in sight. */
  place(first, last) {
    const rows = new Map();
    for (let i = first; i < last; i++) {
      const e = this.visible[i];
      let row = this.rows.get(e);
      if (!row) {
        row = this.pool.pop() || this.makeRow();
        this.fillRow(row, e);
      }
      rows.set(e, row);
      const top = `${i * kRowHeight}px`;
      if (row.style.top !== top) row.style.top = top;
    }
    for (const [e, row] of this.rows) {
      if (rows.has(e)) continue;
      row.remove();
      this.pool.push(row);
    }
    let prev = null;
    for (const row of rows.values()) {
      const want = prev ? prev.nextSibling : this.spacer.firstChild;
      if (row !== want) this.spacer.insertBefore(row, want);
      prev = row;
    }
    this.rows = rows;
  }

  unbindAll() {
    for (const row of this.rows.values()) {
      row.remove();
      this.pool.push(row);
    }
    this.rows = new Map();
  }

  onScroll() {
    const list = this.list;
    // Our own scrolling to the newest entry keeps the console pinned, even when more entries
    // arrived between that scroll and its event; only the user's scrolling can unpin it.
    if (this.pinned && Math.abs(list.scrollTop - this.ownScrollTop) < 1) return;
    this.pinned = list.scrollTop + list.clientHeight >= list.scrollHeight - kRowHeight;
    this.ctx.mark(this);
  }
}

async function copyText(text) {
  try {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // not a secure context for the async clipboard: use the selection instead
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.append(area);
  area.select();
  let ok = false;
  try {
    ok = document.execCommand("copy");
  } catch {
    ok = false;
  }
  area.remove();
  return ok;
}

// The console: writes on the data and firmware-update channels, every notification per channel
// with time, hex and text, and every log line of the device link. It keeps the last kCap entries;
// a fast stream costs one DOM update per frame, and only the rows in sight exist.

import { h, setText } from "./dom.js";
import { ble } from "./native.js";
import { base64ToBytes, batteryPercent, bytesToBase64, bytesToHex, bytesToPrintable, formatTime, parsePayload } from "./codec.js";
import { RingLog } from "./models.js";
import { channelOptions } from "./uploadView.js";
import { nativeText, tr } from "./i18n.js";
import { LinkHint } from "./linkHint.js";

export const kCap = 2000;
export const kFormatKey = "k4sync.console.format";
const kRowHeight = 18;
const kPaceMs = 60;
const kNothing = "\u200b"; // zero width space: the text of a column that has nothing to show
const channelLabel = (c) => ({ rxtx: tr("数据", "data"), ota: tr("固件", "fw"), battery: tr("电量", "battery") })[c];
// The filters carry the same names as the kind column of the lines they let through.
const filters = () => [["rxtx", tr("数据", "Data")], ["ota", tr("固件", "Firmware")], ["battery", tr("电量", "Battery")],
  ["log", tr("日志", "Log")], ["tx", tr("发送", "Sent")]];
const formatHint = (f) => ({ hex: tr("例如 01 02 AB FF", "e.g. 01 02 AB FF"), text: tr("UTF-8 文字", "UTF-8 text"), base64: tr("例如 AQKr/w==", "e.g. AQKr/w==") })[f];

export class ConsoleView {
  constructor(ctx, link) {
    this.ctx = ctx;
    this.link = link;
    this.log = new RingLog(kCap);
    this.shown = new Set(filters().map(([k]) => k).concat(["err", "link"]));
    this.redrawAll = false;
    this.sending = false;

    this.target = h("select", { id: "console-target", "aria-label": tr("发送到", "Send on"), onchange: () => this.ctx.mark(this) }, channelOptions());
    this.format = h("select", { id: "console-format", "aria-label": tr("输入格式", "Input format"), onchange: () => this.formatChanged() },
      h("option", { value: "hex" }, tr("十六进制", "Hex")),
      h("option", { value: "text" }, tr("文字", "Text")),
      h("option", { value: "base64" }, "Base64"));
    this.input = h("input", { id: "console-input", type: "text", class: "grow mono", placeholder: formatHint("hex"),
      "aria-label": tr("要发送的内容", "Bytes to send"), onkeydown: (e) => { if (e.key === "Enter") this.send(); } });
    this.sendButton = h("button", { id: "console-send", class: "primary", onclick: () => this.send() }, tr("发送", "Send"));
    this.why = new LinkHint(link, "console");
    this.counter = h("span", { class: "muted num" });
    this.spacer = h("div", { class: "spacer" });
    this.list = h("div", { id: "console-log", class: "log", onscroll: () => this.onScroll() }, this.spacer);
    this.rows = [];
    this.visible = [];
    this.seen = -1;
    this.pinned = true;
    this.ownScrollTop = 0;
    this.paceTimer = 0;
    this.lastDrawn = -Infinity;
    const checks = filters().map(([k, label]) => h("label", { class: "check" },
      h("input", { type: "checkbox", checked: true, dataset: { filter: k }, onchange: (e) => this.setFilter(k, e.target.checked) }), label));
    this.el = h("section", { class: "pane", dataset: { pane: "console" } },
      h("div", { class: "row nowrap" }, this.target, this.format, this.input, this.sendButton),
      this.why.el,
      h("div", { class: "row nowrap filters" }, ...checks, this.counter,
        h("button", { id: "console-copy", "aria-label": tr("复制显示的日志", "Copy the log lines shown"), onclick: () => this.copy() },
          tr("复制日志", "Copy")),
        h("button", { id: "console-clear", "aria-label": tr("清空控制台", "Clear the console"), onclick: () => this.clear() }, tr("清空", "Clear"))),
      this.list);
  }

  formatChanged() {
    this.input.placeholder = formatHint(this.format.value);
    this.ctx.settings.set(kFormatKey, this.format.value);
  }

  restore(format) {
    if (["hex", "text", "base64"].includes(format)) {
      this.format.value = format;
      this.input.placeholder = formatHint(format);
    }
  }

  add(entry) {
    this.log.push(entry);
    this.soon();
  }

  // A stream of lines is drawn at most every kPaceMs: a person reads no more than a few updates a
  // second, and each drawing repaints the whole list. A line after a quiet spell is drawn in the
  // next frame; one that comes during a stream waits at most kPaceMs for the next drawing.
  soon() {
    if (this.paceTimer) return;
    const wait = this.lastDrawn + kPaceMs - performance.now();
    if (wait <= 0) {
      this.ctx.mark(this);
      return;
    }
    this.paceTimer = setTimeout(() => {
      this.paceTimer = 0;
      this.ctx.mark(this);
    }, wait);
  }

  /** A notification from the device: body as sent by the link. */
  addNotify(body) {
    const channel = typeof body.channel === "string" ? body.channel : "?";
    const bytes = base64ToBytes(typeof body.base64 === "string" ? body.base64 : "");
    if (!bytes) {
      this.add({ kind: "err", filter: "log", label: tr("错误", "error"), text: tr(`收到无法解码的通知（${channel}）`, `A notification that cannot be decoded (${channel})`) });
      return;
    }
    const known = ["rxtx", "ota", "battery"].includes(channel);
    const entry = { kind: "rx", filter: known ? channel : "rxtx", label: known ? channelLabel(channel) : channel, bytes };
    if (channel === "battery") {
      const level = batteryPercent(bytes);
      // A level reads as a level; only a value that is not one keeps its bytes.
      if (level !== null) delete entry.bytes;
      entry.text = level === null ? tr("（不是有效的电量值）", "(not a valid battery level)") : `${level}%`;
    }
    this.add(entry);
  }

  addLog(message) {
    this.add({ kind: "log", filter: "log", label: tr("日志", "log"), text: message });
  }

  /** The application's own account of the link: connecting, ready, disconnected, lost. */
  addLink(message) {
    this.add({ kind: "link", filter: "log", label: tr("连接", "link"), text: message });
  }

  addError(message) {
    this.add({ kind: "err", filter: "err", label: tr("错误", "error"), text: message });
  }

  async send() {
    if (this.sending) return;
    const parsed = parsePayload(this.format.value, this.input.value);
    if (parsed.error) {
      this.ctx.report(tr(`无法发送：${parsed.error}`, `Cannot send: ${parsed.en || parsed.error}`), "console");
      return;
    }
    if (!this.link.ready) {
      this.ctx.report(tr("无法发送：未连接 K4", "Cannot send: no K4 connected"), "console");
      return;
    }
    const target = this.target.value;
    const b64 = bytesToBase64(parsed.bytes);
    this.sending = true;
    this.sendButton.disabled = true;
    // Logged before the write settles: the device's answer can arrive before its confirmation.
    const label = target === "ota" ? tr("→固件", "→fw") : tr("→数据", "→data");
    this.add({ kind: "tx", filter: "tx", label, bytes: parsed.bytes });
    const r = target === "ota" ? await ble.writeOta(b64) : await ble.writeRxTx(b64, target === "rxtx-resp");
    this.sending = false;
    this.sendButton.disabled = false;
    if (!r.ok || r.value !== true) {
      const why = r.ok ? tr("设备未确认或链路未就绪", "not confirmed, or the link is not ready") : nativeText(r.error.message);
      this.ctx.report(tr(`写入 ${parsed.bytes.length} 字节失败：${why}`, `Writing ${parsed.bytes.length} bytes failed: ${why}`), "console");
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

  /** Copies the lines that the filters show, whole (the console cuts long ones short). */
  async copy() {
    const lines = this.log.kept().filter((e) => this.shown.has(e.filter)).map((e) => this.entryText(e));
    if (!lines.length) {
      this.ctx.status(tr("没有可复制的日志", "Nothing to copy"));
      return;
    }
    if (await copyText(lines.join("\n"))) this.ctx.status(tr(`已复制 ${lines.length} 条日志`, `Copied ${lines.length} lines`), "ok");
    else this.ctx.report(tr("复制失败：剪贴板不可用", "Copy failed: the clipboard is not available"), "console");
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
      hex = bytesToHex(e.bytes, 128) || tr("(空)", "(empty)");
      txt = e.filter === "battery" ? "" : bytesToPrintable(e.bytes, 128);
    }
    if (e.text) txt = txt ? `${txt}  ${e.text}` : e.text;
    // A box never goes empty: WebKit rebuilds the lines of a box that loses its only text.
    row.toggleAttribute("data-nobytes", !hex);
    setText(row.hex, hex || kNothing);
    setText(row.txt, txt || kNothing);
    row.title = e.bytes && e.bytes.length > 128 ? tr(`${e.bytes.length} 字节（复制日志可得全部内容）`, `${e.bytes.length} bytes (Copy log gives them all)`) : "";
  }

  makeRow() {
    const row = h("div", { class: "e" });
    row.t = h("span", { class: "t" });
    row.k = h("span", { class: "k" });
    row.hex = h("span", { class: "mono" });
    row.txt = h("span", { class: "txt" });
    // Each text that changes is the only content of a box of its own: WebKit lays out such a text
    // again in place, but throws away the whole box's lines for a change inside a nested span.
    row.append(row.t, row.k, row.hex, row.txt);
    return row;
  }

  // Short enough for the filter row at the narrowest window; the whole sentence is its title.
  renderCounter() {
    const total = this.log.total;
    // Counted, not copied: this runs on every frame of a stream of notifications.
    const kept = this.log.size;
    const [t, k] = [total, kept].map((n) => n.toLocaleString("en"));
    const all = tr(`共 ${t} 条`, `${t} lines`);
    setText(this.counter, total === kept ? all : tr(`${k} / ${t} 条`, `${k} of ${t}`));
    const whole = total === kept ? all : tr(`共 ${t} 条，只保留最近的 ${k} 条`, `${t} lines in all; only the latest ${k} are kept`);
    this.counter.title = whole;
  }

  // Only the rows in sight exist: a flood of notifications costs the same few dozen rows per frame
  // however many entries are kept, and every kept entry can still be scrolled to. The rows stay in
  // the page, in order, and show whichever entries are in sight, their text changed in place (see
  // setText): a row taken out of the page would leave its text in the same cache of WebKit's.
  render() {
    this.sendButton.disabled = this.sending || !this.link.ready;
    const target = this.target.selectedOptions[0];
    this.sendButton.setAttribute("aria-label", tr(`发送到${target ? target.textContent : ""}`, `Send on the ${target ? target.textContent : ""}`));
    this.why.render();
    this.renderCounter();
    this.counter.dataset.total = String(this.log.total);
    this.counter.dataset.kept = String(this.log.size);
    // A hidden console has no rows in sight; it draws when its tab is chosen.
    if (this.el.dataset.active === undefined) return;
    this.lastDrawn = performance.now();
    const list = this.list;
    const wasPinned = this.pinned;
    if (this.log.total !== this.seen || this.redrawAll) {
      this.seen = this.log.total;
      if (this.redrawAll) this.unbindAll();
      this.redrawAll = false;
      this.visible = this.log.select(this.shown);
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

  /** Shows visible[first, last) (sequence numbers) in order, in the rows already in the page. */
  place(first, last) {
    const count = Math.max(0, last - first);
    while (this.rows.length < count) {
      const row = this.makeRow();
      this.spacer.append(row);
      this.rows.push(row);
    }
    const n = this.rows.length;
    // Line j of the list is always drawn by row j % n: a new line at the bottom fills one row and
    // the others only move, instead of every row taking the text of its neighbour.
    for (let j = first; j < first + n; j++) {
      const row = this.rows[j % n];
      // Fewer lines in sight (the link hint above the console came, filters hide most entries):
      // the extra rows wait, empty and unseen.
      if (j >= last) {
        this.park(row);
        continue;
      }
      const seq = this.visible[j];
      if (row.seq !== seq) {
        row.seq = seq;
        row.removeAttribute("data-idle");
        this.fillRow(row, this.log.at(seq));
      }
      const top = `${j * kRowHeight}px`;
      if (row.style.top !== top) row.style.top = top;
    }
  }

  park(row) {
    if (row.hasAttribute("data-idle")) return;
    row.seq = undefined;
    row.setAttribute("data-idle", "");
    row.title = "";
    for (const column of [row.t, row.k, row.hex, row.txt]) setText(column, kNothing);
    row.style.top = "0px";
  }

  /** The entries behind the rows changed (cleared, filtered): every row is filled again. */
  unbindAll() {
    for (const row of this.rows) row.seq = undefined;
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

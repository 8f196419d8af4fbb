// The console: writes on the data and firmware-update channels with how they went, every
// notification per channel with time, hex and text, and every log line of the device link. It
// keeps the last kCap entries of bulk traffic and, apart, of everything else; a stream is drawn
// at most every kPaceMs, only the rows in sight exist, and a stream followed at the bottom moves
// the list in jumps (see follow()).

import { h, setText } from "./dom.js";
import { ble, desktop } from "./native.js";
import { base64ToBytes, batteryPercent, bytesToBase64, bytesToHex, bytesToPrintable, formatTime, parsePayload } from "./codec.js";
import { ConsoleLog } from "./models.js";
import { channelOptions } from "./uploadView.js";
import { nativeText, tr } from "./i18n.js";
import { LinkHint } from "./linkHint.js";
import { ConsoleSearch } from "./consoleSearch.js";
import { ConsoleDetail } from "./consoleDetail.js";
import { copyText } from "./clipboard.js";

export const kCap = 100000;
export const kFormatKey = "k4sync.console.format";
export const kTargetKey = "k4sync.console.channel";
export const kFiltersKey = "k4sync.console.filters";
const kRowHeight = 18;
// A stream is drawn at most this often. The bridge delivers a stream at most every 65 ms, so this
// only gathers what the page itself adds in a burst; a batch from the bridge is drawn in the next
// frame, and the newest line is in sight within about 100 ms of its arrival.
const kPaceMs = 50;
const kCountMs = 1000;
const kCut = 128; // bytes a row shows; the detail below the list shows them all
const kNothing = "\u200b"; // zero width space: the text of a column that has nothing to show
const channelLabel = (c) => ({ rxtx: tr("数据", "data"), ota: tr("固件", "fw"), battery: tr("电量", "battery") })[c];
// The filters carry the same names as the kind column of the lines they let through.
const filters = () => [["rxtx", tr("数据", "Data")], ["ota", tr("固件", "Firmware")], ["battery", tr("电量", "Battery")],
  ["log", tr("日志", "Log")], ["tx", tr("发送", "Sent")]];
const formatHint = (f) => ({ hex: tr("例如 01 02 AB FF", "e.g. 01 02 AB FF"), text: tr("UTF-8 文字", "UTF-8 text"), base64: tr("例如 AQKr/w==", "e.g. AQKr/w==") })[f];
const writeType = (target) => ({ "rxtx-resp": tr("数据，等待响应", "data, with response"), rxtx: tr("数据，无响应", "data, without response"),
  ota: tr("固件升级", "firmware update") })[target];
const lines = (n) => n.toLocaleString("en");

const kFilterKinds = ["rxtx", "ota", "battery", "log", "tx"];

/** The filters that are on, stored as their kinds joined by commas ("" when all are off); null
 * for a value that is not such a list, which leaves every filter on. */
export function parseFilters(text) {
  if (typeof text !== "string") return null;
  const kinds = text === "" ? [] : text.split(",");
  return kinds.every((k) => kFilterKinds.includes(k)) ? new Set(kinds) : null;
}

/** What the send field holds: { bytes }, { empty: true } (nothing typed yet) or { error, en }. */
export function sendInput(format, text) {
  const s = String(text);
  // Blanks are no bytes in hex or base64, but a space is text.
  if (s === "" || (format !== "text" && s.trim() === "")) return { empty: true };
  return parsePayload(format, s);
}

/** The count as the filters show it: "13 of 32 lines", "1 line". */
export function countText(shown, kept) {
  if (shown === kept) return kept === 1 ? tr("共 1 条", "1 line") : tr(`共 ${lines(kept)} 条`, `${lines(kept)} lines`);
  return tr(`${lines(shown)} / ${lines(kept)} 条`, `${lines(shown)} of ${lines(kept)} lines`);
}

/**
 * How many line slots the list holds above its bottom: `count` lines shown and blank rows below
 * the newest one. Followed at the bottom, the list moves by one line for a line that comes now and
 * then, as a terminal does. A stream would move every row at every drawing, and a moved row is a
 * repainted row: the whole list, ten times a second. So, like a terminal's jump scroll, the list
 * moves by as many lines as the last second brought (half the rows in sight at most), and the
 * lines that follow are written into the blank rows below the newest line, each drawing
 * repainting only its new rows, until they are used up. Scrolled away, the blank rows stay, so
 * that the view does not move.
 */
export function listEnd(end, count, rowsInView, pinned, lastSecond) {
  const blank = end - count;
  const fits = blank >= 0 && blank < rowsInView;
  if (!pinned) return fits ? end : count;
  if (count <= rowsInView) return count;
  if (fits) return end;
  return count + Math.min(Math.floor(rowsInView / 2), Math.max(0, lastSecond - 1));
}

export class ConsoleView {
  constructor(ctx, link) {
    this.ctx = ctx;
    this.link = link;
    this.log = new ConsoleLog(kCap);
    this.shown = new Set(filters().map(([k]) => k).concat(["err", "link"]));
    this.log.filter(this.shown);
    this.redrawAll = false;
    this.sending = false;

    this.target = h("select", { id: "console-target", "aria-label": tr("发送到", "Send on"), onchange: () => this.targetChanged() }, channelOptions());
    this.format = h("select", { id: "console-format", "aria-label": tr("输入格式", "Input format"), onchange: () => this.formatChanged() },
      h("option", { value: "hex" }, tr("十六进制", "Hex")),
      h("option", { value: "text" }, tr("文字", "Text")),
      h("option", { value: "base64" }, "Base64"));
    this.input = h("input", { id: "console-input", type: "text", class: "grow mono", placeholder: formatHint("hex"),
      "aria-label": tr("要发送的内容", "Bytes to send"), "aria-describedby": "console-reason",
      oninput: () => this.ctx.mark(this), onchange: () => this.ctx.mark(this), onkeydown: (e) => { if (e.key === "Enter") this.send(); } });
    this.sendButton = h("button", { id: "console-send", class: "primary", onclick: () => this.send() }, tr("发送", "Send"));
    this.why = new LinkHint(link, "console");
    this.counter = h("span", { class: "muted num" });
    this.spacer = h("div", { class: "spacer" });
    this.list = h("div", { id: "console-log", class: "log", tabindex: "0", "aria-label": tr("控制台记录", "Console lines"),
      onscroll: () => this.onScroll(), onclick: (e) => this.onRowClick(e),
      onkeydown: (e) => { if (e.key === "Escape" && this.selected >= 0) this.closeDetail(); },
      oncopy: (e) => this.copySelection(e) }, this.spacer);
    this.jump = h("button", { id: "console-jump", class: "primary small jump", hidden: true, onclick: () => this.jumpToNewest() });
    this.rows = [];
    this.count = 0;
    this.seen = -1;
    this.pinned = true;
    this.paused = false;
    this.frozenAt = Infinity;
    this.awayAt = Infinity;
    this.ownScrollTop = 0;
    this.viewHeight = 0;
    // Line slots above the bottom of the list: the lines shown and, below the newest one while a
    // stream is followed, blank rows that the next lines are written into (see follow()).
    this.end = 0;
    this.arrivals = []; // [time, lines shown] at the last drawings, a second's worth
    this.paceTimer = 0;
    this.lastDrawn = -Infinity;
    this.selected = -1;
    this.search = new ConsoleSearch();
    this.lastCounter = "";
    this.counterAt = -Infinity;
    this.counterTimer = 0;

    const checks = filters().map(([k, label]) => h("label", { class: "check" },
      h("input", { type: "checkbox", checked: true, dataset: { filter: k }, onchange: (e) => this.filterClicked(k, e.target.checked) }), label));
    this.checks = checks.map((c) => c.firstChild);
    this.pause = h("button", { id: "console-pause", "aria-pressed": "false", onclick: () => this.togglePause() }, tr("暂停", "Pause"));
    this.query = h("input", { id: "console-search", type: "search", class: "grow mono", placeholder: tr("查找十六进制或文字", "Find hex or text"),
      "aria-label": tr("在记录中查找", "Find in the console"), oninput: () => this.queryChanged(),
      onkeydown: (e) => { if (e.key === "Enter") this.find(e.shiftKey ? -1 : 1); } });
    this.hits = h("span", { id: "console-hits", class: "muted num", role: "status" }, kNothing);
    this.detail = new ConsoleDetail({ onCopy: () => this.copyDetail(), onClose: () => this.closeDetail() });
    // Saving needs the desktop module; a host without it shows no button for it.
    this.saveButton = h("button", { id: "console-save", "aria-label": tr("把显示的日志存为文件", "Save the lines shown to a file"),
      hidden: !desktop.has("saveConsoleText"), onclick: () => this.save() }, tr("另存为…", "Save as…"));
    this.el = h("section", { class: "pane", dataset: { pane: "console" } },
      h("div", { class: "row nowrap" }, this.target, this.format, this.input, this.sendButton),
      this.why.el,
      h("div", { class: "row nowrap filters" }, ...checks, this.counter),
      // Finding, and what to do with the lines: each group keeps to one line, and where both do
      // not fit side by side the second goes whole onto a line of its own.
      h("div", { class: "row finder" },
        h("div", { class: "row nowrap find" }, this.query,
          h("button", { id: "console-find-prev", "aria-label": tr("上一个匹配", "Previous match"), onclick: () => this.find(-1) }, "↑"),
          h("button", { id: "console-find-next", "aria-label": tr("下一个匹配", "Next match"), onclick: () => this.find(1) }, "↓"),
          this.hits),
        h("div", { class: "row nowrap actions" }, this.pause,
          h("button", { id: "console-copy", "aria-label": tr("复制显示的日志", "Copy the log lines shown"), onclick: () => this.copy() },
            tr("复制日志", "Copy")),
          this.saveButton,
          h("button", { id: "console-clear", "aria-label": tr("清空控制台", "Clear the console"), onclick: () => this.clear() }, tr("清空", "Clear")))),
      h("div", { class: "logwrap" }, this.list, this.jump),
      this.detail.el);
    // A list that changes size (the window, a zoom step, the hint line above it coming or going)
    // shows its newest lines again at once if it was following them.
    if (typeof ResizeObserver === "function") {
      this.resized = new ResizeObserver(() => { if (this.pinned) this.ctx.mark(this); });
      this.resized.observe(this.list);
    }
  }

  formatChanged() {
    this.input.placeholder = formatHint(this.format.value);
    this.ctx.settings.set(kFormatKey, this.format.value);
    this.ctx.mark(this);
  }

  targetChanged() {
    this.ctx.settings.set(kTargetKey, this.target.value);
    this.ctx.mark(this);
  }

  filterClicked(kind, on) {
    this.setFilter(kind, on);
    this.ctx.settings.set(kFiltersKey, kFilterKinds.filter((k) => this.shown.has(k)).join(","));
  }

  /** The remembered format, channel and filters; a damaged or missing value keeps the default. */
  restore(format, target, shown) {
    if (["hex", "text", "base64"].includes(format)) {
      this.format.value = format;
      this.input.placeholder = formatHint(format);
    }
    if ([...this.target.options].some((o) => o.value === target)) this.target.value = target;
    const on = parseFilters(shown);
    if (on) {
      for (const box of this.checks) {
        box.checked = on.has(box.dataset.filter);
        this.setFilter(box.dataset.filter, box.checked);
      }
    }
    this.ctx.mark(this);
  }

  /** Records an entry; gives its reference. */
  add(entry) {
    const ref = this.log.push(entry);
    this.soon();
    return ref;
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
    // What stops a send (nothing typed, a mistake in the field, no link) is already said on the
    // line under the field, with Send disabled: Enter does nothing then either.
    const parsed = sendInput(this.format.value, this.input.value);
    if (this.sending || !parsed.bytes || !this.link.ready) return;
    const target = this.target.value;
    const b64 = bytesToBase64(parsed.bytes);
    this.sending = true;
    this.sendButton.disabled = true;
    // Logged before the write settles: the device's answer can arrive before its confirmation.
    // The line says how the write was made and, once it settles, how it went and how long it took.
    const label = target === "ota" ? tr("→固件", "→fw") : tr("→数据", "→data");
    const type = writeType(target) || target;
    const ref = this.add({ kind: "tx", filter: "tx", label, bytes: parsed.bytes, state: "pending", text: `${type} · ${tr("发送中…", "sending…")}` });
    const started = performance.now();
    const r = target === "ota" ? await ble.writeOta(b64) : await ble.writeRxTx(b64, target === "rxtx-resp");
    const took = `${Math.round(performance.now() - started)} ms`;
    this.sending = false;
    this.sendButton.disabled = false;
    const ok = r.ok && r.value === true;
    const why = ok ? "" : r.ok ? tr("设备未确认或链路未就绪", "not confirmed, or the link is not ready") : nativeText(r.error.message);
    const outcome = ok ? tr("已接受", "accepted") : tr(`失败：${why}`, `failed: ${why}`);
    this.log.update(ref, { text: `${type} · ${outcome} · ${took}`, state: ok ? "ok" : "failed" });
    this.refill(ref);
    if (!ok) this.ctx.report(tr(`写入 ${parsed.bytes.length} 字节失败：${why}`, `Writing ${parsed.bytes.length} bytes failed: ${why}`), "console");
    this.ctx.mark(this);
  }

  /** The entry `ref` changed: the row showing it, and the detail, are filled again. */
  refill(ref) {
    for (const row of this.rows) if (row.ref === ref) row.ref = undefined;
    if (this.selected === ref) this.showDetail(ref);
  }

  setFilter(kind, on) {
    if (on) this.shown.add(kind);
    else this.shown.delete(kind);
    this.log.filter(this.shown);
    this.search.forget();
    this.redrawAll = true;
    this.ctx.mark(this);
  }

  clear() {
    this.log.clear();
    this.redrawAll = true;
    this.pinned = true;
    this.search.forget();
    this.closeDetail();
    this.ctx.mark(this);
  }

  togglePause() {
    this.paused = !this.paused;
    this.frozenAt = this.paused ? this.log.latest : Infinity;
    if (!this.paused) this.pinned = true;
    this.ctx.mark(this);
  }

  jumpToNewest() {
    this.paused = false;
    this.frozenAt = Infinity;
    this.pinned = true;
    this.ctx.mark(this);
  }

  entryText(e) {
    const parts = [formatTime(e.time), e.label];
    if (e.bytes) parts.push(bytesToHex(e.bytes), `"${bytesToPrintable(e.bytes, Infinity)}"`);
    if (e.text) parts.push(e.text);
    return parts.join("  ");
  }

  /** The lines the filters show, whole, one per entry (what Copy and Save as… give). */
  shownText() {
    const refs = this.log.slice(0, this.log.shown());
    return refs.map((ref) => this.entryText(this.log.at(ref)));
  }

  /** Copies the lines that the filters show, whole (the console cuts long ones short). */
  async copy() {
    const lines = this.shownText();
    if (!lines.length) {
      this.ctx.status(tr("没有可复制的日志", "Nothing to copy"), "info", "console");
      return;
    }
    if (await copyText(lines.join("\n"))) this.ctx.status(tr(`已复制 ${lines.length} 条日志`, `Copied ${lines.length} lines`), "ok", "console");
    else this.ctx.report(tr("复制失败：剪贴板不可用", "Copy failed: the clipboard is not available"), "console");
  }

  /** Lines selected in the list and copied (Ctrl+C) go whole, as Copy gives them, not as cut short on screen. */
  copySelection(event) {
    const selection = document.getSelection();
    if (!selection || selection.rangeCount === 0 || !event.clipboardData) return;
    const range = selection.getRangeAt(0);
    const rows = this.rows.filter((row) => row.ref !== undefined && !row.hasAttribute("data-idle") && range.intersectsNode(row));
    if (!rows.length) return;
    rows.sort((a, b) => this.log.indexOf(a.ref) - this.log.indexOf(b.ref));
    const text = rows.map((row) => this.log.at(row.ref)).filter(Boolean).map((e) => this.entryText(e)).join("\n");
    event.clipboardData.setData("text/plain", text);
    event.preventDefault();
  }

  /** Writes the lines that the filters show to a file the user picks (UTF-8, one line per entry). */
  async save() {
    const lines = this.shownText();
    if (!lines.length) {
      this.ctx.status(tr("没有可保存的日志", "Nothing to save"), "info", "console");
      return;
    }
    const r = await desktop.call("saveConsoleText", JSON.stringify({ name: "k4sync-console.txt", text: lines.join("\n") + "\n" }));
    if (!r.ok) {
      this.ctx.report(tr(`保存失败：${nativeText(r.error.message)}`, `Saving failed: ${nativeText(r.error.message)}`), "console");
    } else if (r.value && typeof r.value.path === "string") {
      this.ctx.status(tr(`已把 ${lines.length} 条日志存到 ${r.value.path}`, `Saved ${lines.length} lines to ${r.value.path}`), "ok", "console");
    } else {
      this.ctx.status(tr("没有保存（已取消）", "Not saved (cancelled)"), "info", "console");
    }
  }

  // -- search ---------------------------------------------------------------------------------

  queryChanged() {
    this.search.setQuery(this.query.value);
    for (const row of this.rows) row.ref = undefined;
    this.ctx.mark(this);
  }

  /** Moves to the next (+1) or previous (-1) match and scrolls it into sight. */
  find(direction) {
    const ref = this.search.step(this.log, direction);
    for (const row of this.rows) row.ref = undefined;
    const index = ref === undefined ? -1 : this.log.indexOf(ref);
    if (index >= 0) {
      // Looking at a match is scrolling away from the newest line.
      if (this.pinned) this.awayAt = this.log.latest;
      this.pinned = false;
      const height = this.list.clientHeight || 400;
      this.list.scrollTop = Math.max(0, index * kRowHeight - Math.floor(height / 2));
      this.ownScrollTop = this.list.scrollTop;
    }
    this.ctx.mark(this);
  }

  renderHits() {
    const s = this.search;
    const hits = s.matches(this.log);
    const text = !s.terms ? kNothing : !hits.length ? tr("无匹配", "no match")
      : s.at >= 0 ? `${s.at + 1} / ${hits.length}` : tr(`${hits.length} 处`, `${hits.length} found`);
    setText(this.hits, text);
    this.hits.dataset.count = String(hits.length);
  }

  // -- one row and its detail -----------------------------------------------------------------

  /** One line of the console: time, channel, hex and text, long ones cut (the detail shows all). */
  fillRow(row, e) {
    row.dataset.kind = e.kind;
    row.dataset.channel = e.filter;
    if (e.state) row.dataset.state = e.state;
    else if (row.dataset.state) delete row.dataset.state;
    setText(row.t, formatTime(e.time));
    setText(row.k, e.label);
    let hex = "";
    let txt = "";
    if (e.bytes) {
      hex = bytesToHex(e.bytes, kCut) || tr("(空)", "(empty)");
      txt = e.filter === "battery" ? "" : bytesToPrintable(e.bytes, kCut);
    }
    if (e.text) txt = txt ? `${txt}  ${e.text}` : e.text;
    // A box never goes empty: WebKit rebuilds the lines of a box that loses its only text.
    row.toggleAttribute("data-nobytes", !hex);
    setText(row.hex, hex || kNothing);
    setText(row.txt, txt || kNothing);
    const cut = (e.bytes && e.bytes.length > kCut) || (e.text && e.text.length > 80);
    const title = cut ? tr("点击查看整行", "Click to see the whole line") : "";
    if (row.title !== title) row.title = title;
    row.toggleAttribute("data-hit", this.search.isMatch(e.ref));
    row.toggleAttribute("data-current", this.search.isCurrent(e.ref));
    row.toggleAttribute("data-selected", this.selected === e.ref);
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

  onRowClick(event) {
    const row = event.target && event.target.closest ? event.target.closest(".e") : null;
    if (!row || row.ref === undefined || row.hasAttribute("data-idle")) return;
    this.showDetail(row.ref);
  }

  /** The whole of one entry below the list. */
  showDetail(ref) {
    const e = this.log.at(ref);
    if (!e) return this.closeDetail();
    this.selected = ref;
    this.detail.show(e);
    for (const row of this.rows) row.ref = undefined;
    this.ctx.mark(this);
  }

  closeDetail() {
    this.selected = -1;
    this.detail.hide();
    for (const row of this.rows) row.ref = undefined;
    this.ctx.mark(this);
  }

  async copyDetail() {
    const e = this.log.at(this.selected);
    if (!e) return;
    if (await copyText(this.entryText(e))) this.ctx.status(tr("已复制 1 条日志", "Copied 1 line"), "ok", "console");
    else this.ctx.report(tr("复制失败：剪贴板不可用", "Copy failed: the clipboard is not available"), "console");
  }

  // -- drawing --------------------------------------------------------------------------------

  // Short enough for the filter row at the narrowest window; the whole sentence is its title.
  // While lines stream in, the text changes at most every kCountMs, or with the list moving: the
  // count sits above the list, and a change there at every drawing would have WebKit repaint
  // everything between it and the new rows at the bottom. Its data attributes are always current.
  renderCounter(now) {
    const kept = this.log.size;
    const total = this.log.total;
    const shown = this.log.shown();
    this.counter.dataset.total = String(total);
    this.counter.dataset.kept = String(kept);
    this.counter.dataset.shown = String(shown);
    const text = countText(shown, kept);
    if (text === this.lastCounter) return;
    const wait = now ? 0 : this.counterAt + kCountMs - performance.now();
    if (wait > 0) {
      // Written by itself, not by a drawing of the whole console: a drawing now would hold back
      // the next lines' by the console's pace.
      if (!this.counterTimer) this.counterTimer = setTimeout(() => {
        this.counterTimer = 0;
        this.renderCounter(true);
      }, wait);
      return;
    }
    this.counterAt = performance.now();
    this.lastCounter = text;
    setText(this.counter, text);
    this.counter.title = total === kept ? text : tr(`${text}；共收到 ${lines(total)} 条，只保留最近的`, `${text}; ${lines(total)} in all, only the latest are kept`);
  }

  // Only the rows in sight exist: a flood of notifications costs the same few dozen rows per
  // drawing however many entries are kept, and every kept entry can still be scrolled to. The
  // rows stay in the page, in order, and show whichever entries are in sight, their text changed
  // in place (see setText): a row taken out of the page would leave its text in the same cache of
  // WebKit's.
  render() {
    const input = sendInput(this.format.value, this.input.value);
    const disabled = this.sending || !this.link.ready || !input.bytes;
    if (this.sendButton.disabled !== disabled) this.sendButton.disabled = disabled;
    const mistake = input.error ? tr(input.error, input.en || input.error) : "";
    if (mistake) this.input.setAttribute("aria-invalid", "true");
    else this.input.removeAttribute("aria-invalid");
    const target = this.target.selectedOptions[0];
    const name = tr(`发送到${target ? target.textContent : ""}`, `Send on the ${target ? target.textContent : ""}`);
    if (this.sendButton.getAttribute("aria-label") !== name) this.sendButton.setAttribute("aria-label", name);
    this.why.render("", mistake);
    this.renderHits();
    const pressed = String(this.paused);
    if (this.pause.getAttribute("aria-pressed") !== pressed) {
      this.pause.setAttribute("aria-pressed", pressed);
      setText(this.pause, this.paused ? tr("继续", "Resume") : tr("暂停", "Pause"));
    }
    // A hidden console has no rows in sight; it draws when its tab is chosen.
    if (this.el.dataset.active === undefined) {
      this.renderCounter(true);
      return;
    }
    this.lastDrawn = performance.now();
    const list = this.list;
    const scrolledFrom = list.scrollTop;
    if (this.redrawAll) {
      for (const row of this.rows) row.ref = undefined;
      this.redrawAll = false;
    }
    this.count = this.log.shown(this.frozenAt);
    const view = list.clientHeight || 400;
    this.viewHeight = list.clientHeight;
    this.follow(Math.max(1, Math.floor(view / kRowHeight)));
    // The rows are placed where the list is about to be scrolled, before it is: the scrolling
    // then lays out the list once, rows and all, and the frame has no layout left to do.
    const bottom = Math.max(0, this.end * kRowHeight - view);
    const first = Math.max(0, Math.floor((this.pinned ? bottom : list.scrollTop) / kRowHeight) - 2);
    const last = Math.min(this.count, first + Math.ceil(view / kRowHeight) + 4);
    this.place(first, last);
    const height = `${this.end * kRowHeight}px`;
    if (this.spacer.style.height !== height) this.spacer.style.height = height;
    // Nothing of the list is read back after this: a read would lay the page out at once, and
    // the frame lays it out anyway. Where our own scrolling lands is told apart from the user's
    // by a margin (see onScroll), which covers rounding to device pixels.
    const moved = this.pinned && Math.abs(bottom - scrolledFrom) >= 1;
    if (moved) list.scrollTop = bottom;
    if (this.pinned) this.ownScrollTop = bottom;
    // A list that moved is repainted whole anyway: the count above it may change at no cost.
    this.renderCounter(moved);
    // Away from the newest line (paused, or scrolled up): how many came since, and the way back.
    const away = this.paused || !this.pinned;
    const unseen = away ? this.log.shown() - this.log.shown(this.paused ? this.frozenAt : this.awayAt) : 0;
    if (this.jump.hidden !== !away) this.jump.hidden = !away;
    if (away) {
      setText(this.jump, unseen > 0 ? tr(`${lines(unseen)} 条新记录 · 跳到最新`, `${lines(unseen)} new ${unseen === 1 ? "line" : "lines"} · jump to newest`)
        : tr("跳到最新", "Jump to newest"));
    }
    this.jump.dataset.unseen = String(unseen);
    list.dataset.pinned = String(this.pinned && !this.paused);
  }

  follow(rowsInView) {
    const now = performance.now();
    this.arrivals.push([now, this.count]);
    while (this.arrivals.length > 1 && now - this.arrivals[0][0] > 1000) this.arrivals.shift();
    this.end = listEnd(this.end, this.count, rowsInView, this.pinned, this.count - this.arrivals[0][1]);
  }

  /** Shows lines [first, last) of those the filters let through, in the rows already in the page. */
  place(first, last) {
    const count = Math.max(0, last - first);
    while (this.rows.length < count) {
      const row = this.makeRow();
      this.spacer.append(row);
      this.rows.push(row);
    }
    const n = this.rows.length;
    const refs = this.log.slice(first, count);
    // Line j of the list is always drawn by row j % n: a new line at the bottom fills one row and
    // the others only move, instead of every row taking the text of its neighbour.
    for (let j = first; j < first + n; j++) {
      const row = this.rows[j % n];
      // Fewer lines in sight (the link hint above the console came, filters hide most entries):
      // the extra rows wait, empty and unseen.
      if (j >= last || j - first >= refs.length) {
        this.park(row);
        continue;
      }
      const ref = refs[j - first];
      if (row.ref !== ref) {
        row.ref = ref;
        row.removeAttribute("data-idle");
        this.fillRow(row, this.log.at(ref));
      }
      const top = `${j * kRowHeight}px`;
      if (row.style.top !== top) row.style.top = top;
    }
  }

  park(row) {
    if (row.hasAttribute("data-idle")) return;
    row.ref = undefined;
    row.setAttribute("data-idle", "");
    row.title = "";
    for (const column of [row.t, row.k, row.hex, row.txt]) setText(column, kNothing);
    row.style.top = "0px";
  }

  onScroll() {
    const list = this.list;
    // Our own scrolling to the newest entry keeps the console pinned, even when more entries
    // arrived between that scroll and its event; only the user's scrolling can unpin it.
    // A list that changed size (the window, a zoom step) scrolls by itself, by rounding or to
    // stay within its content: that is no reason to leave the newest line either.
    if (this.pinned && (Math.abs(list.scrollTop - this.ownScrollTop) < 1.5 || list.clientHeight !== this.viewHeight)) {
      if (list.clientHeight !== this.viewHeight) this.ctx.mark(this);
      return;
    }
    const pinned = list.scrollTop + list.clientHeight >= list.scrollHeight - kRowHeight;
    if (this.pinned && !pinned) this.awayAt = this.log.latest;
    this.pinned = pinned;
    this.ctx.mark(this);
  }
}

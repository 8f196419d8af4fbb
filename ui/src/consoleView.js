// The console: writes on the data and firmware-update channels, every notification per channel
// with time, hex and text, and every log line of the device link. It keeps the last kCap entries;
// a fast stream costs one DOM update per frame.

import { h, setText } from "./dom.js";
import { ble } from "./native.js";
import { base64ToBytes, bytesToBase64, bytesToHex, bytesToPrintable, formatTime, parsePayload } from "./codec.js";
import { RingLog } from "./models.js";

export const kCap = 2000;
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
    this.list = h("div", { id: "console-log", class: "log" });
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
    if (format in kFormatHint) {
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
    this.add({ kind: "rx", filter: channel in kChannelLabel ? channel : "rxtx", label: kChannelLabel[channel] || channel, bytes });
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
    const r = target === "ota" ? await ble.writeOta(b64) : await ble.writeRxTx(b64, target === "rxtx-resp");
    this.sending = false;
    this.sendButton.disabled = false;
    const label = target === "ota" ? "→固件" : "→数据";
    if (r.ok && r.value === true) {
      this.add({ kind: "tx", filter: "tx", label, bytes: parsed.bytes });
    } else {
      const why = r.ok ? "设备未确认或链路未就绪" : r.error.message;
      this.add({ kind: "err", filter: "err", label, bytes: parsed.bytes, text: `写入失败：${why}` });
      this.ctx.report(`写入失败：${why}`);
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
    this.list.replaceChildren();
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

  renderEntry(e) {
    const body = h("div", { class: "b" });
    if (e.bytes) {
      body.append(h("span", { class: "mono" }, bytesToHex(e.bytes, 128) || "(空)"));
      const t = bytesToPrintable(e.bytes, 128);
      if (t) body.append("  ", h("span", { class: "txt" }, t));
    }
    if (e.text) body.append(e.bytes ? "  " : "", e.text);
    return h("div", { class: "e", dataset: { kind: e.kind, channel: e.filter } },
      h("span", { class: "t" }, formatTime(e.time)), h("span", { class: "k" }, e.label), body);
  }

  render() {
    const pinned = this.list.scrollTop + this.list.clientHeight >= this.list.scrollHeight - 4;
    const fresh = this.redrawAll ? this.log.kept() : this.log.takeNew();
    if (this.redrawAll) {
      this.log.takeNew();
      this.list.replaceChildren();
      this.redrawAll = false;
    }
    const frag = document.createDocumentFragment();
    for (const e of fresh) if (this.shown.has(e.filter)) frag.append(this.renderEntry(e));
    this.list.append(frag);
    let extra = this.list.childElementCount - kCap;
    while (extra-- > 0) this.list.firstElementChild.remove();
    if (pinned) this.list.scrollTop = this.list.scrollHeight;
    setText(this.counter, `共 ${this.log.total} 条，保留最近 ${Math.min(this.log.kept().length, kCap)} 条`);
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

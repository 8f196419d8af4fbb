// Sends a chosen binary file in chunks on one channel, each chunk awaited before the next, so the
// pace is the link's. The screen is asked to stay on for the whole run.

import { h, setText } from "./dom.js";
import { ble, platform } from "./native.js";
import { base64ToBytes, bytesToBase64, formatBytes } from "./codec.js";
import { parseChunkSize, parseStored } from "./models.js";

export const kChunkKey = "k4sync.upload.chunkSize";
export const kChannelKey = "k4sync.upload.channel";
const kDefaultChunk = 128;

const kStateText = {
  empty: "请选择要发送的文件",
  ready: "可以开始",
  running: "发送中…",
  done: "发送完成",
  cancelled: "已取消",
  failed: "发送失败",
};

export class UploadView {
  constructor(ctx, link) {
    this.ctx = ctx;
    this.link = link;
    this.file = null; // { name, bytes }
    this.state = "empty";
    this.detail = "";
    this.sent = 0;
    this.started = 0;
    this.elapsed = 0;
    this.run = null; // the running upload's cancel hook

    this.pickButton = h("button", { id: "upload-pick", onclick: () => this.pick() }, "选择文件…");
    this.fileLabel = h("span", { id: "upload-file", class: "mono" }, "未选择文件");
    this.chunk = h("input", { id: "upload-chunk", type: "text", value: String(kDefaultChunk), size: 5,
      onchange: () => this.chunkChanged() });
    this.channel = h("select", { id: "upload-channel", onchange: () => ctx.settings.set(kChannelKey, this.channel.value) },
      h("option", { value: "rxtx-resp" }, "数据通道（等待响应）"),
      h("option", { value: "rxtx" }, "数据通道（无响应）"),
      h("option", { value: "ota" }, "固件通道"));
    this.startButton = h("button", { id: "upload-start", class: "primary", onclick: () => this.start() }, "开始发送");
    this.cancelButton = h("button", { id: "upload-cancel", class: "danger", onclick: () => this.cancel() }, "取消");
    this.bar = h("div");
    this.progress = h("div", { id: "upload-progress", class: "progress" }, this.bar);
    this.figures = h("span", { id: "upload-figures", class: "muted" });
    this.stateLabel = h("span", { id: "upload-state", class: "state" });
    this.screen = h("span", { id: "upload-screen", class: "muted" });
    this.el = h("section", { class: "pane", dataset: { pane: "upload" } },
      h("div", { class: "row" }, this.pickButton, this.fileLabel),
      h("div", { class: "row" }, "分块大小", this.chunk, "字节", h("span", {}, "  通道"), this.channel),
      h("div", { class: "row" }, this.startButton, this.cancelButton, this.stateLabel),
      this.progress,
      h("div", { class: "row" }, this.figures, h("span", { class: "grow" }), this.screen));
  }

  restore(chunk, channel) {
    const n = parseChunkSize(String(parseStored(chunk, kDefaultChunk)));
    if (n.value) this.chunk.value = String(n.value);
    if (["rxtx-resp", "rxtx", "ota"].includes(channel)) this.channel.value = channel;
  }

  chunkChanged() {
    const n = parseChunkSize(this.chunk.value);
    if (n.error) {
      this.ctx.report(n.error);
      return;
    }
    this.ctx.settings.set(kChunkKey, String(n.value));
  }

  async pick() {
    if (this.state === "running") return;
    this.pickButton.disabled = true;
    const r = await platform.pickBinaryFile();
    this.pickButton.disabled = false;
    if (!r.ok) {
      this.ctx.report(`选择文件失败：${r.error.message}`);
      return;
    }
    if (r.value === null || r.value === undefined) {
      this.ctx.status("没有选择文件（已取消或无法读取）");
      return;
    }
    const v = r.value;
    const bytes = v && typeof v === "object" ? base64ToBytes(v.base64) : null;
    if (!bytes) {
      this.ctx.report("文件内容无法解码");
      return;
    }
    this.file = { name: typeof v.name === "string" ? v.name : "(未命名)", bytes };
    this.state = "ready";
    this.detail = "";
    this.sent = 0;
    this.elapsed = 0;
    this.ctx.mark(this);
  }

  async start() {
    if (this.state === "running" || !this.file) return;
    const n = parseChunkSize(this.chunk.value);
    if (n.error) {
      this.ctx.report(n.error);
      return;
    }
    if (!this.file.bytes.length) {
      this.finish("failed", "文件是空的");
      return;
    }
    if (!this.link.ready) {
      this.finish("failed", "未连接 K4");
      return;
    }
    this.ctx.settings.set(kChunkKey, String(n.value));
    this.state = "running";
    this.runs = (this.runs || 0) + 1;
    this.detail = "";
    this.sent = 0;
    this.started = performance.now();
    this.elapsed = 0;
    this.ctx.mark(this);

    let stop;
    const stopped = new Promise((resolve) => { stop = resolve; });
    const run = { stop };
    this.run = run;
    // A transfer asks for the link's high priority and a screen that stays on, and gives both back.
    const priority = await ble.setHighPriority(true);
    if (!priority.ok) this.ctx.report(`设置高优先级失败：${priority.error.message}`);
    const screen = await platform.setKeepScreenOn(true);
    this.screenOn = screen.ok;
    if (!screen.ok) this.ctx.report(`保持屏幕常亮失败：${screen.error.message}`);
    this.ctx.mark(this);
    try {
      const outcome = await this.sendAll(n.value, this.channel.value, stopped);
      this.finish(outcome.state, outcome.detail);
    } finally {
      this.run = null;
      const normal = await ble.setHighPriority(false);
      if (!normal.ok) this.ctx.report(`恢复普通优先级失败：${normal.error.message}`);
      const off = await platform.setKeepScreenOn(false);
      this.screenOn = false;
      if (!off.ok) this.ctx.report(`取消屏幕常亮失败：${off.error.message}`);
      this.ctx.mark(this);
    }
  }

  async sendAll(size, channel, stopped) {
    const bytes = this.file.bytes;
    const total = Math.ceil(bytes.length / size);
    for (let i = 0; i < total; i++) {
      if (!this.link.ready) return { state: "failed", detail: `连接已断开（第 ${i + 1}/${total} 块之前）` };
      const chunk = bytes.subarray(i * size, Math.min(bytes.length, (i + 1) * size));
      const b64 = bytesToBase64(chunk);
      const write = channel === "ota" ? ble.writeOta(b64) : ble.writeRxTx(b64, channel === "rxtx-resp");
      // A write that the link drops is never settled: the user's cancel and the link's loss end the
      // wait all the same.
      const r = await Promise.race([write, stopped]);
      if (r === "cancel") return { state: "cancelled", detail: `已发送 ${formatBytes(this.sent)}` };
      if (r === "lost") return { state: "failed", detail: `连接已断开（第 ${i + 1}/${total} 块）` };
      if (!r.ok) return { state: "failed", detail: `第 ${i + 1}/${total} 块：${r.error.message}` };
      if (r.value !== true) return { state: "failed", detail: `第 ${i + 1}/${total} 块未被接受（设备未确认或链路未就绪）` };
      this.sent += chunk.length;
      this.elapsed = performance.now() - this.started;
      this.ctx.mark(this);
    }
    return { state: "done", detail: `${formatBytes(bytes.length)}，共 ${total} 块` };
  }

  cancel() {
    if (this.run) this.run.stop("cancel");
  }

  /** Called by the app when the link leaves the ready state. */
  linkChanged() {
    if (this.run && !this.link.ready) this.run.stop("lost");
    this.ctx.mark(this);
  }

  finish(state, detail) {
    this.state = state;
    this.detail = detail;
    this.elapsed = this.started ? performance.now() - this.started : 0;
    if (state === "failed") this.ctx.report(`发送失败：${detail}`);
    else if (state === "done") this.ctx.status(`发送完成：${this.file.name}`, "ok");
    else if (state === "cancelled") this.ctx.status(`已取消发送：${this.file.name}`);
    this.ctx.mark(this);
  }

  render() {
    const running = this.state === "running";
    setText(this.fileLabel, this.file ? `${this.file.name}（${formatBytes(this.file.bytes.length)}，${this.file.bytes.length} 字节）` : "未选择文件");
    this.pickButton.disabled = running;
    this.startButton.disabled = running || !this.file;
    this.cancelButton.disabled = !running;
    this.chunk.disabled = running;
    this.channel.disabled = running;
    const total = this.file ? this.file.bytes.length : 0;
    const pct = total ? Math.floor((this.sent / total) * 100) : 0;
    this.bar.style.width = `${pct}%`;
    this.progress.dataset.percent = String(pct);
    this.stateLabel.dataset.state = this.state;
    this.stateLabel.dataset.run = String(this.runs || 0);
    setText(this.stateLabel, this.detail ? `${kStateText[this.state]}：${this.detail}` : kStateText[this.state]);
    const secs = this.elapsed / 1000;
    const rate = secs > 0 ? this.sent / secs : 0;
    setText(this.figures, total ? `${pct} %  ${formatBytes(this.sent)} / ${formatBytes(total)}  ${formatBytes(Math.round(rate))}/s  ${secs.toFixed(1)} s` : "");
    setText(this.screen, running ? (this.screenOn ? "屏幕保持常亮" : "") : "");
  }
}

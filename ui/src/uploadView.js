// Sends a chosen binary file in chunks on one channel, each chunk awaited before the next, so the
// pace is the link's. The screen is asked to stay on for the whole run.

import { h, setText } from "./dom.js";
import { ble, platform } from "./native.js";
import { base64ToBytes, bytesToBase64, formatBytes } from "./codec.js";
import { formatDuration, parseChunkSize, parseStored, secondsRemaining } from "./models.js";
import { nativeText, tr } from "./i18n.js";
import { LinkHint } from "./linkHint.js";

export const kChunkKey = "k4sync.upload.chunkSize";
export const kChannelKey = "k4sync.upload.channel";
const kDefaultChunk = 128;

const kStateText = {
  empty: ["请选择要发送的文件", "Choose a file to send"],
  ready: ["可以开始", "Ready to send"],
  running: ["发送中…", "Sending…"],
  done: ["发送完成", "Sent"],
  cancelled: ["已取消", "Cancelled"],
  failed: ["发送失败", "Failed"],
};

export function channelOptions() {
  return [h("option", { value: "rxtx-resp" }, tr("数据通道（等待响应）", "Data channel (with response)")),
    h("option", { value: "rxtx" }, tr("数据通道（无响应）", "Data channel (no response)")),
    h("option", { value: "ota" }, tr("固件通道", "Firmware-update channel"))];
}

export class UploadView {
  constructor(ctx, link) {
    this.ctx = ctx;
    this.link = link;
    this.file = null; // { name, bytes }
    this.state = "empty";
    this.detail = "";
    this.sent = 0;
    this.base = 0; // where the current run began: a resumed run counts its pace from there
    this.started = 0;
    this.elapsed = 0;
    this.resumeAt = null; // { offset, chunk } of the chunk that a stopped run did not get through
    this.run = null; // the running upload's cancel hook

    this.pickButton = h("button", { id: "upload-pick", onclick: () => this.pick() }, tr("选择文件…", "Choose file…"));
    this.fileLabel = h("span", { id: "upload-file" });
    this.chunk = h("input", { id: "upload-chunk", type: "text", class: "num", value: String(kDefaultChunk), size: 5,
      "aria-label": tr("分块大小（1 到 512 字节）", "Chunk size (1 to 512 bytes)"), "aria-describedby": "upload-chunk-hint",
      onchange: () => this.chunkChanged(), oninput: () => this.ctx.mark(this) });
    // A mistake in the field is said right under it (the line is always there, so nothing moves).
    this.chunkHint = h("div", { id: "upload-chunk-hint", class: "field-hint bad", "aria-live": "polite" });
    this.channel = h("select", { id: "upload-channel", "aria-label": tr("通道", "Channel"),
      onchange: () => ctx.settings.set(kChannelKey, this.channel.value) }, channelOptions());
    this.startButton = h("button", { id: "upload-start", class: "primary", onclick: () => this.start(0) }, tr("开始发送", "Send"));
    this.resumeButton = h("button", { id: "upload-resume", class: "primary", onclick: () => this.resume() });
    this.cancelButton = h("button", { id: "upload-cancel", class: "danger", onclick: () => this.cancel() }, tr("取消", "Cancel"));
    this.bar = h("div");
    this.progress = h("div", { id: "upload-progress", class: "progress", role: "progressbar", "aria-valuemin": "0",
      "aria-valuemax": "100", "aria-valuenow": "0", "aria-label": tr("发送进度", "Upload progress") }, this.bar);
    this.figures = h("span", { id: "upload-figures", class: "muted num" });
    this.stateLabel = h("span", { id: "upload-state", class: "state", role: "status", "aria-live": "polite" });
    this.why = new LinkHint(link, "upload");
    this.screen = h("span", { id: "upload-screen", class: "muted" });
    this.el = h("section", { class: "pane", dataset: { pane: "upload" } },
      h("div", { class: "row" }, this.pickButton, this.fileLabel),
      // A label stays beside its field when the row wraps.
      h("div", { class: "row" },
        h("span", { class: "pair" }, h("label", { for: "upload-chunk" }, tr("分块大小", "Chunk size")), this.chunk, tr("字节（1–512）", "bytes (1–512)")),
        h("span", { class: "pair" }, h("label", { for: "upload-channel" }, tr("通道", "Channel")), this.channel)),
      this.chunkHint,
      h("div", { class: "row" }, this.startButton, this.resumeButton, this.cancelButton, this.stateLabel),
      this.why.el, this.progress,
      h("div", { class: "row" }, this.figures, h("span", { class: "grow" }), this.screen));
  }

  restore(chunk, channel) {
    const n = parseChunkSize(String(parseStored(chunk, kDefaultChunk)));
    if (n.value) this.chunk.value = String(n.value);
    if (["rxtx-resp", "rxtx", "ota"].includes(channel)) this.channel.value = channel;
  }

  chunkChanged() {
    const n = parseChunkSize(this.chunk.value);
    this.ctx.mark(this);
    if (!n.error) this.ctx.settings.set(kChunkKey, String(n.value));
  }

  async pick() {
    if (this.state === "running") return;
    this.pickButton.disabled = true;
    const r = await platform.pickBinaryFile();
    this.pickButton.disabled = false;
    if (!r.ok) {
      this.ctx.report(tr(`选择文件失败：${nativeText(r.error.message)}`, `Could not open the file: ${nativeText(r.error.message)}`), "upload");
      return;
    }
    if (r.value === null || r.value === undefined) {
      this.ctx.status(tr("没有选择文件（已取消或无法读取）", "No file chosen (cancelled or unreadable)"), "info", "upload");
      return;
    }
    const v = r.value;
    const bytes = v && typeof v === "object" ? base64ToBytes(v.base64) : null;
    if (!bytes) {
      this.ctx.report(tr("文件内容无法解码", "The file's contents could not be decoded"), "upload");
      return;
    }
    this.load(typeof v.name === "string" ? v.name : tr("(未命名)", "(unnamed)"), bytes);
    this.ctx.status(tr(`已打开 ${this.file.name}（${bytes.length} 字节）`, `Opened ${this.file.name} (${bytes.length} bytes)`), "ok", "upload");
  }

  /** Makes `bytes` the file to send, as if the user had chosen it. */
  load(name, bytes, channel) {
    if (this.state === "running") return false;
    this.file = { name, bytes };
    if (channel) this.channel.value = channel;
    this.state = "ready";
    this.detail = "";
    this.sent = 0;
    this.elapsed = 0;
    this.resumeAt = null;
    this.ctx.mark(this);
    return true;
  }

  resume() {
    if (this.resumeAt) this.start(this.resumeAt.offset);
  }

  async start(offset) {
    if (this.state === "running" || !this.file) return;
    const n = parseChunkSize(this.chunk.value);
    if (n.error) {
      this.ctx.mark(this);
      return;
    }
    if (!this.file.bytes.length) {
      this.finish("failed", tr("文件是空的", "the file is empty"));
      return;
    }
    if (!this.link.ready) {
      this.finish("failed", tr("未连接 K4", "no K4 connected"));
      return;
    }
    // One transfer on the link at a time: the wallpaper panel sends on it too.
    if (this.link.sending) {
      this.ctx.report(tr("壁纸正在发送，请等它结束", "The wallpaper is being sent; wait for it to finish"), "upload");
      return;
    }
    this.ctx.settings.set(kChunkKey, String(n.value));
    this.state = "running";
    this.runs = (this.runs || 0) + 1;
    this.detail = "";
    this.sent = offset;
    this.base = offset;
    this.resumeAt = null;
    this.started = performance.now();
    this.elapsed = 0;
    // The outcome of an earlier run ("Sent …", "cancelled") is no longer what is on screen.
    const chunkNo = Math.floor(offset / n.value) + 1;
    this.ctx.status(offset > 0 ? tr(`正在从第 ${chunkNo} 块继续发送 ${this.file.name}…`, `Resuming ${this.file.name} at chunk ${chunkNo}…`)
      : tr(`正在发送 ${this.file.name}…`, `Sending ${this.file.name}…`), "info", "upload");
    this.ctx.mark(this);

    let stop;
    const stopped = new Promise((resolve) => { stop = resolve; });
    this.run = { stop };
    await this.holdResources(true);
    try {
      const outcome = await this.sendAll(n.value, this.channel.value, stopped);
      this.finish(outcome.state, outcome.detail);
    } finally {
      this.run = null;
      await this.holdResources(false);
    }
  }

  // A transfer asks for the link's high priority and a screen that stays on, and gives both back.
  async holdResources(on) {
    const priority = await ble.setHighPriority(on);
    if (!priority.ok) {
      const m = nativeText(priority.error.message);
      this.ctx.report(on ? tr(`设置高优先级失败：${m}`, `Could not raise the link's priority: ${m}`) : tr(`恢复普通优先级失败：${m}`, `Could not restore the link's priority: ${m}`));
    }
    const screen = await platform.setKeepScreenOn(on);
    this.screenOn = on && screen.ok;
    if (!screen.ok) {
      const m = nativeText(screen.error.message);
      this.ctx.report(on ? tr(`保持屏幕常亮失败：${m}`, `Could not keep the screen on: ${m}`) : tr(`取消屏幕常亮失败：${m}`, `Could not release the screen: ${m}`));
    }
    this.ctx.mark(this);
  }

  async sendAll(size, channel, stopped) {
    const bytes = this.file.bytes;
    const total = Math.ceil(bytes.length / size);
    for (let i = Math.floor(this.sent / size); this.sent < bytes.length; i++) {
      const at = (k) => tr(`第 ${k}/${total} 块`, `chunk ${k} of ${total}`);
      const stopAt = (state, detail) => {
        this.resumeAt = { offset: this.sent, chunk: i + 1, size };
        return { state, detail };
      };
      if (!this.link.ready) return stopAt("failed", tr(`连接已断开（${at(i + 1)}之前）`, `the link was lost (before ${at(i + 1)})`));
      const chunk = bytes.subarray(this.sent, Math.min(bytes.length, this.sent + size));
      const b64 = bytesToBase64(chunk);
      const write = channel === "ota" ? ble.writeOta(b64) : ble.writeRxTx(b64, channel === "rxtx-resp");
      // A write that the link drops is never settled: the user's cancel and the link's loss end the
      // wait all the same.
      const r = await Promise.race([write, stopped]);
      if (r === "cancel") return stopAt("cancelled", tr(`已发送 ${formatBytes(this.sent)}`, `${formatBytes(this.sent)} sent`));
      if (r === "lost") return stopAt("failed", tr(`连接已断开（${at(i + 1)}）`, `the link was lost (${at(i + 1)})`));
      if (!r.ok) return stopAt("failed", `${at(i + 1)}：${nativeText(r.error.message)}`);
      if (r.value !== true) return stopAt("failed", tr(`${at(i + 1)}未被接受（设备未确认或链路未就绪）`, `${at(i + 1)} was not accepted (not confirmed, or the link is not ready)`));
      this.sent += chunk.length;
      this.elapsed = performance.now() - this.started;
      this.ctx.mark(this);
    }
    return { state: "done", detail: tr(`${formatBytes(bytes.length)}，共 ${total} 块`, `${formatBytes(bytes.length)} in ${total} chunks`) };
  }

  cancel() {
    if (this.run) this.run.stop("cancel");
  }

  /** Called by the app when the link changes: a lost link ends a running upload. */
  linkChanged() {
    if (this.run && !this.link.ready) this.run.stop("lost");
    this.ctx.mark(this);
  }

  finish(state, detail) {
    this.state = state;
    this.detail = detail;
    this.elapsed = this.started ? performance.now() - this.started : 0;
    if (state === "failed") this.ctx.report(tr(`发送失败：${detail}`, `Upload failed: ${detail}`), "upload");
    else if (state === "done") this.ctx.status(tr(`发送完成：${this.file.name}`, `Sent ${this.file.name}`), "ok", "upload");
    else if (state === "cancelled") this.ctx.status(tr(`已取消发送：${this.file.name}`, `Upload of ${this.file.name} cancelled`), "info", "upload");
    this.ctx.mark(this);
  }

  render() {
    const running = this.state === "running";
    const ready = this.link.ready;
    setText(this.fileLabel, this.file ? tr(`${this.file.name}（${formatBytes(this.file.bytes.length)}，${this.file.bytes.length} 字节）`,
      `${this.file.name} (${formatBytes(this.file.bytes.length)}, ${this.file.bytes.length} bytes)`) : "");
    this.pickButton.disabled = running;
    const resumable = !running && this.resumeAt !== null && !!this.file;
    const chunk = parseChunkSize(this.chunk.value);
    setText(this.chunkHint, chunk.error ? tr(chunk.error, chunk.en) : "");
    this.startButton.disabled = running || !this.file || !ready || !!chunk.error;
    setText(this.startButton, resumable ? tr("从头开始", "Start over") : tr("开始发送", "Send"));
    this.resumeButton.hidden = !resumable;
    this.resumeButton.disabled = !ready || !!chunk.error;
    if (resumable) {
      const of = Math.ceil(this.file.bytes.length / Math.max(1, this.resumeAt.size || 1)).toLocaleString("en-US");
      const at = this.resumeAt.chunk.toLocaleString("en-US");
      setText(this.resumeButton, this.resumeAt.size ? tr(`从第 ${at} 块继续（共 ${of} 块）`, `Resume at chunk ${at} of ${of}`)
        : tr(`从第 ${at} 块继续`, `Resume at chunk ${at}`));
    }
    this.resumeButton.dataset.offset = resumable ? String(this.resumeAt.offset) : "";
    this.cancelButton.disabled = !running;
    const name = this.file ? this.file.name : "";
    this.startButton.setAttribute("aria-label", resumable ? tr(`从头发送 ${name}`, `Send ${name} from the start`) : tr(`发送 ${name}`, `Send ${name}`));
    this.resumeButton.setAttribute("aria-label", resumable ? tr(`从第 ${this.resumeAt.chunk} 块继续发送 ${name}`, `Resume sending ${name} at chunk ${this.resumeAt.chunk}`) : "");
    this.cancelButton.setAttribute("aria-label", tr(`取消发送 ${name}`, `Cancel sending ${name}`));
    this.chunk.disabled = running;
    this.channel.disabled = running;
    // "Choose a file" is the state line's to say; the hint tells only about the link.
    this.why.render("");
    this.renderProgress();
    setText(this.screen, running ? (this.screenOn ? tr("屏幕保持常亮", "Keeping the screen on") : "") : "");
  }

  renderProgress() {
    const total = this.file ? this.file.bytes.length : 0;
    const pct = total ? Math.floor((this.sent / total) * 100) : 0;
    this.bar.style.width = `${pct}%`;
    this.progress.dataset.percent = String(pct);
    this.progress.dataset.state = this.state;
    this.stateLabel.dataset.state = this.state;
    this.stateLabel.dataset.run = String(this.runs || 0);
    const label = tr(...kStateText[this.state]);
    setText(this.stateLabel, this.detail ? `${label}${tr("：", ": ")}${this.detail}` : label);
    const secs = this.elapsed / 1000;
    const rate = secs > 0 ? (this.sent - this.base) / secs : 0;
    const left = this.state === "running" ? secondsRemaining(this.sent - this.base, total - this.base, this.elapsed) : null;
    const leftText = left === null ? "" : tr(`剩余约 ${formatDuration(left)}`, `about ${formatDuration(left)} left`);
    // Each figure says what it is: "16 % · 50.8 of 300.0 KB · 7.7 KB/s · 6.6 s · about 33 s left".
    const parts = total ? [`${pct} %`, tr(`已发送 ${formatBytes(this.sent)}，共 ${formatBytes(total)}`, `${formatBytes(this.sent)} of ${formatBytes(total)}`),
      `${formatBytes(Math.round(rate))}/s`, tr(`用时 ${secs.toFixed(1)} s`, `${secs.toFixed(1)} s elapsed`)] : [];
    if (leftText) parts.push(leftText);
    setText(this.figures, parts.join(" · "));
    this.figures.dataset.remaining = left === null ? "" : String(left);
    this.progress.setAttribute("aria-valuenow", String(pct));
    this.progress.setAttribute("aria-valuetext", leftText ? `${pct} %, ${leftText}` : `${pct} %`);
  }
}

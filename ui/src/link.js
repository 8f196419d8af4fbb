// Scanning and the one link to a K4, as the user sees them: the devices found, the phase of the
// link (idle, connecting, ready, failed, lost, disconnected) and why an attempt failed.

import { ble, platform } from "./native.js";
import { DeviceList, parseStored } from "./models.js";

export const kLastDeviceKey = "k4sync.lastDevice";

const kPhaseText = {
  idle: "未连接",
  connecting: "连接中…",
  ready: "已就绪",
  failed: "连接失败",
  lost: "连接已丢失",
  disconnected: "已断开",
};

export function phaseText(phase) {
  return kPhaseText[phase] || phase;
}

export class Link {
  constructor(ctx) {
    this.ctx = ctx;
    this.devices = new DeviceList();
    this.scanning = false;
    this.scanBusy = false;
    this.phase = "idle";
    this.device = null; // { id, name } of the link's device
    this.reason = "";
    this.lastDevice = null;
    this.attempt = 0;
    this.userDisconnect = false;
    this.logsSinceAttempt = [];
    this.listeners = new Set();
  }

  onChange(fn) {
    this.listeners.add(fn);
  }

  changed() {
    for (const fn of this.listeners) fn();
  }

  get ready() {
    return this.phase === "ready";
  }

  async loadLastDevice() {
    const r = await platform.storageGet(kLastDeviceKey);
    if (!r.ok) {
      this.ctx.report(`读取上次的设备失败：${r.error.message}`);
      return;
    }
    const v = parseStored(r.value, null);
    if (v && typeof v.id === "string" && v.id) {
      this.lastDevice = { id: v.id, name: typeof v.name === "string" && v.name ? v.name : "PV_K4" };
      this.changed();
    }
  }

  async toggleScan() {
    if (this.scanBusy) return;
    this.scanBusy = true;
    this.changed();
    if (this.scanning) {
      const r = await ble.stopScan();
      this.scanning = false;
      if (!r.ok) this.ctx.report(`停止扫描失败：${r.error.message}`);
      else this.ctx.status("已停止扫描");
    } else {
      this.devices.clear();
      const r = await ble.startScan();
      if (r.ok) {
        this.scanning = true;
        this.ctx.status("正在扫描 K4…", "ok");
      } else {
        this.ctx.report(`无法扫描：${r.error.message}`, r.error.code);
      }
    }
    this.scanBusy = false;
    this.changed();
  }

  onScanResult(body) {
    if (this.devices.add(body)) this.changed();
  }

  async connect(id, name) {
    const token = ++this.attempt;
    this.phase = "connecting";
    this.device = { id, name: name || "PV_K4" };
    this.reason = "";
    this.userDisconnect = false;
    this.logsSinceAttempt = [];
    this.changed();
    const r = await ble.connect(id);
    if (token !== this.attempt) return; // a newer attempt or a disconnect took over
    if (r.ok && r.value === true) {
      this.becomeReady(id, this.device.name);
      return;
    }
    this.phase = "failed";
    if (!r.ok) this.reason = r.error.message;
    else if (this.logsSinceAttempt.length) this.reason = this.logsSinceAttempt[this.logsSinceAttempt.length - 1];
    else this.reason = "设备没有就绪（未找到数据通道或连接被中断）";
    this.ctx.report(`连接 ${this.device.name} 失败：${this.reason}`);
    this.changed();
  }

  becomeReady(id, name) {
    // The ready event and the connect promise both report the same link.
    if (this.phase === "ready" && this.device && this.device.id === id) return;
    this.phase = "ready";
    this.device = { id, name: name || (this.device && this.device.name) || "PV_K4" };
    this.reason = "";
    this.lastDevice = { ...this.device };
    this.ctx.status(`${this.device.name} 已就绪`, "ok");
    platform.storageSet(kLastDeviceKey, JSON.stringify(this.lastDevice)).then((r) => {
      if (!r.ok) this.ctx.report(`保存上次的设备失败：${r.error.message}`);
    });
    this.changed();
  }

  async disconnect() {
    this.attempt++;
    this.userDisconnect = true;
    const r = await ble.disconnect();
    if (!r.ok) this.ctx.report(`断开失败：${r.error.message}`);
    if (this.phase === "connecting" || this.phase === "ready") this.phase = "disconnected";
    this.reason = "";
    this.changed();
  }

  onConnectionState(body) {
    const id = typeof body.id === "string" ? body.id : "";
    const name = typeof body.name === "string" && body.name ? body.name : "PV_K4";
    if (body.connected === true) {
      // The ready event comes just before the connect promise; both lead to the same state.
      if (this.phase === "connecting" && this.device && this.device.id.toUpperCase() !== id.toUpperCase()) return;
      this.becomeReady(id, name);
      return;
    }
    if (body.connected !== false) return;
    if (!this.device || this.device.id.toUpperCase() !== id.toUpperCase()) return; // an older device going
    if (this.phase === "ready") {
      this.phase = this.userDisconnect ? "disconnected" : "lost";
      this.reason = this.userDisconnect ? "" : "设备已断开（关机、超出范围或链路中断）";
      if (!this.userDisconnect) this.ctx.report(`${name} 连接已丢失`);
      this.changed();
    }
  }

  onLog(message) {
    if (this.phase === "connecting") this.logsSinceAttempt.push(message);
  }
}

// Scanning and the one link to a K4, as the user sees them: the devices found, the phase of the
// link (idle, looking for the remembered device, connecting, ready, failed, not found, lost,
// disconnected) and why an attempt failed.

import { ble, platform } from "./native.js";
import { DeviceList, parseStored } from "./models.js";
import { nativeMessageId, nativeText, tr } from "./i18n.js";

export const kLastDeviceKey = "k4sync.lastDevice";
// Device ids once mixed in the computer's adapter; they now come from the device alone. A record
// stored before that carries no `ids` mark, and its device is then also recognised by its name,
// once, after which the record is stored again with the id that lasts.
const kIdScheme = "device";
export const kKeepScanKey = "k4sync.scan.keepAfterConnect";
/** How long the remembered device is looked for before the user is told it is not around. */
export const kSeekMs = 20000;

const kPhaseText = {
  idle: ["未连接", "Not connected"],
  seeking: ["正在寻找…", "Looking for it…"],
  connecting: ["连接中…", "Connecting…"],
  ready: ["已就绪", "Ready"],
  failed: ["连接失败", "Connection failed"],
  notfound: ["未找到设备", "Not found"],
  lost: ["连接已丢失", "Connection lost"],
  disconnected: ["已断开", "Disconnected"],
};

export function phaseText(phase) {
  const t = kPhaseText[phase];
  return t ? tr(t[0], t[1]) : phase;
}

export class Link {
  constructor(ctx) {
    this.ctx = ctx;
    this.devices = new DeviceList();
    this.scanning = false;
    this.scanBusy = false;
    this.keepScanning = false; // the user wants the scan to go on after a connect
    this.phase = "idle";
    this.device = null; // { id, name } of the link's device
    this.reason = "";
    this.lastDevice = null;
    this.attempt = 0;
    this.userDisconnect = false;
    this.logsSinceAttempt = [];
    this.seek = null; // { id, name, timer, startedScan } while the remembered device is looked for
    this.seekMs = kSeekMs;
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

  /** The link is busy with a device: looking for it, connecting or connected. */
  get busy() {
    return this.phase === "seeking" || this.phase === "connecting" || this.phase === "ready";
  }

  async loadLastDevice() {
    const r = await platform.storageGet(kLastDeviceKey);
    if (!r.ok) {
      this.ctx.report(tr(`读取上次的设备失败：${nativeText(r.error.message)}`, `Could not read the last device: ${nativeText(r.error.message)}`));
      return;
    }
    const v = parseStored(r.value, null);
    if (v && typeof v.id === "string" && v.id) {
      this.lastDevice = { id: v.id, name: typeof v.name === "string" && v.name ? v.name : "PV_K4" };
      // Only a name of its own tells one K4 from another; the stand-in name fits every K4.
      if (v.ids !== kIdScheme && this.lastDevice.name !== "PV_K4") this.lastDevice.byName = true;
      this.changed();
    }
  }

  async startScan() {
    const r = await ble.startScan();
    if (r.ok) this.scanning = true;
    return r;
  }

  async stopScan() {
    const r = await ble.stopScan();
    this.scanning = false;
    return r;
  }

  async toggleScan() {
    if (this.scanBusy) return;
    this.scanBusy = true;
    this.changed();
    if (this.scanning) {
      if (this.seek) this.cancelSeek();
      const r = await this.stopScan();
      if (!r.ok) this.ctx.report(tr(`停止扫描失败：${nativeText(r.error.message)}`, `Could not stop scanning: ${nativeText(r.error.message)}`));
      else this.ctx.status(tr("已停止扫描", "Scanning stopped"));
    } else {
      this.devices.clear();
      const r = await this.startScan();
      if (r.ok) this.ctx.status(tr("正在扫描 K4…", "Scanning for K4 devices…"), "ok");
      else this.ctx.report(tr(`无法扫描：${nativeText(r.error.message, r.error.code)}`, `Cannot scan: ${nativeText(r.error.message, r.error.code)}`));
    }
    this.scanBusy = false;
    this.changed();
  }

  onScanResult(body) {
    if (!this.devices.add(body)) return;
    const s = this.seek;
    const sameId = typeof body.id === "string" && s && body.id.trim().toUpperCase() === s.id.toUpperCase();
    if (s && (sameId || (s.byName && body.name === s.name))) {
      const d = this.devices.get(body.id.trim());
      this.endSeek();
      this.connect(d.id, d.name || s.name);
    }
    this.changed();
  }

  /**
   * Connects to a device that may not have been heard since the application started: a device
   * heard in this session is connected at once; any other is scanned for and connected as soon as
   * it is heard, or reported as not found after `seekMs`.
   */
  async connectRemembered(device) {
    if (!device || this.phase === "connecting" || this.phase === "seeking") return;
    const heard = this.devices.get(device.id) || (device.byName ? this.devices.findByName(device.name) : null);
    if (heard) {
      await this.connect(heard.id, heard.name || device.name);
      return;
    }
    await this.seekDevice(device);
  }

  async seekDevice(device) {
    this.attempt++;
    this.phase = "seeking";
    this.device = { id: device.id, name: device.name || "PV_K4" };
    this.reason = "";
    const seek = { id: device.id, name: this.device.name, byName: !!device.byName, startedScan: !this.scanning, timer: null };
    this.seek = seek;
    this.ctx.status(tr(`正在寻找 ${seek.name}…`, `Looking for ${seek.name}…`));
    this.ctx.log(tr(`正在寻找 ${seek.name}（${seek.id}），听到就连接`, `Looking for ${seek.name} (${seek.id}) to connect when heard`));
    this.changed();
    if (!this.scanning) {
      const r = await this.startScan();
      if (this.seek !== seek) return;
      if (!r.ok) {
        this.endSeek();
        this.fail("failed", nativeText(r.error.message, r.error.code));
        return;
      }
    }
    seek.timer = setTimeout(() => this.seekTimedOut(seek), this.seekMs);
  }

  seekTimedOut(seek) {
    if (this.seek !== seek) return;
    this.endSeek();
    const secs = Math.round(this.seekMs / 1000);
    this.fail("notfound", tr(`${secs} 秒内没有找到 ${seek.name}：请确认 K4 已开机并在附近，然后重试`,
      `${seek.name} was not found within ${secs} s: make sure the K4 is on and nearby, then try again`));
  }

  /** Stops looking for the remembered device; a scan started for it stops too. */
  endSeek() {
    const s = this.seek;
    if (!s) return;
    this.seek = null;
    clearTimeout(s.timer);
    if (s.startedScan && this.scanning && !this.keepScanning) this.stopScan();
  }

  cancelSeek() {
    if (!this.seek) return;
    const name = this.seek.name;
    this.endSeek();
    this.phase = "idle";
    this.ctx.status(tr(`已取消寻找 ${name}`, `Stopped looking for ${name}`));
    this.changed();
  }

  fail(phase, reason) {
    this.phase = phase;
    this.reason = reason;
    this.ctx.report(tr(`连接 ${this.device.name} 失败：${reason}`, `Connecting to ${this.device.name} failed: ${reason}`));
    this.changed();
  }

  async connect(id, name) {
    if (this.seek) this.endSeek();
    const token = ++this.attempt;
    this.phase = "connecting";
    this.device = { id, name: name || "PV_K4" };
    this.reason = "";
    this.userDisconnect = false;
    this.logsSinceAttempt = [];
    this.ctx.status(tr(`正在连接 ${this.device.name}…`, `Connecting to ${this.device.name}…`));
    this.ctx.log(tr(`正在连接 ${this.device.name}（${id}）`, `Connecting to ${this.device.name} (${id})`));
    this.changed();
    const r = await ble.connect(id);
    if (token !== this.attempt) return; // a newer attempt or a disconnect took over
    if (r.ok && r.value === true) {
      this.becomeReady(id, this.device.name);
      return;
    }
    const lastLog = this.logsSinceAttempt[this.logsSinceAttempt.length - 1] || "";
    // bluetoothd forgets a device it has not heard for a while; the link then cannot connect by id.
    if (r.ok && nativeMessageId(lastLog) === "ConnectUnknownDevice") {
      // The system forgot the device since it was heard: look for it again instead of failing.
      await this.seekDevice(this.device);
      return;
    }
    let reason = tr("设备没有就绪（未找到数据通道或连接被中断）", "the device did not become ready (no data channel, or the link broke)");
    if (!r.ok) reason = nativeText(r.error.message, r.error.code);
    else if (lastLog) reason = nativeText(lastLog);
    this.fail("failed", reason);
  }

  becomeReady(id, name) {
    // The ready event and the connect promise both report the same link.
    if (this.phase === "ready" && this.device && this.device.id === id) return;
    this.phase = "ready";
    this.device = { id, name: name || (this.device && this.device.name) || "PV_K4" };
    this.reason = "";
    this.lastDevice = { ...this.device };
    this.ctx.status(tr(`${this.device.name} 已就绪`, `${this.device.name} is ready`), "ok");
    this.ctx.log(tr(`已连接 ${this.device.name}（${id}），链路就绪`, `Connected to ${this.device.name} (${id}); the link is ready`));
    platform.storageSet(kLastDeviceKey, JSON.stringify({ ...this.lastDevice, ids: kIdScheme })).then((r) => {
      if (!r.ok) this.ctx.report(tr(`保存上次的设备失败：${nativeText(r.error.message)}`, `Could not save the last device: ${nativeText(r.error.message)}`));
    });
    // A scan costs radio time that the link now needs; it goes on only when the user asked for it.
    if (this.scanning && !this.keepScanning) this.stopScan().then(() => this.changed());
    this.changed();
  }

  async disconnect() {
    if (this.phase === "seeking") {
      this.cancelSeek();
      return;
    }
    this.attempt++;
    this.userDisconnect = true;
    const name = this.device ? this.device.name : "PV_K4";
    // The link's own event may turn the phase to disconnected while the call is still out.
    const wasLinked = this.phase === "connecting" || this.phase === "ready";
    const r = await ble.disconnect();
    if (!r.ok) this.ctx.report(tr(`断开失败：${nativeText(r.error.message)}`, `Could not disconnect: ${nativeText(r.error.message)}`));
    if (wasLinked) {
      this.phase = "disconnected";
      this.ctx.status(tr(`已断开 ${name}`, `Disconnected from ${name}`));
      this.ctx.log(tr(`已断开 ${name}`, `Disconnected from ${name}`));
    }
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
      this.reason = this.userDisconnect ? "" : tr("设备已断开（关机、超出范围或链路中断）", "the device went away (switched off, out of range or the link broke)");
      if (!this.userDisconnect) {
        this.ctx.report(tr(`${name} 连接已丢失`, `Lost the connection to ${name}`));
        this.ctx.log(tr(`${name} 连接已丢失`, `Lost the connection to ${name}`));
      }
      this.changed();
    }
  }

  onLog(message) {
    if (this.phase === "connecting") this.logsSinceAttempt.push(message);
  }
}

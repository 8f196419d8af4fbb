// Scanning and the one link to a K4, as the user sees them: the devices found, the phase of the
// link (idle, looking for the remembered device, connecting, ready, failed, not found, lost,
// disconnected) and why an attempt failed.

import { ble, desktop, platform } from "./native.js";
import { DeviceList, parseStored } from "./models.js";
import { nativeMessageId, nativeText, tr } from "./i18n.js";
import { RadioWatch, problemText } from "./radio.js";

export const kLastDeviceKey = "k4sync.lastDevice";
// Device ids once mixed in the computer's adapter; they now come from the device alone. A record
// stored before that carries no `ids` mark, and its device is then also recognised by its name,
// once, after which the record is stored again with the id that lasts.
const kIdScheme = "device";
export const kKeepScanKey = "k4sync.scan.keepAfterConnect";
export const kAutoReconnectKey = "k4sync.link.autoReconnect";
export const kConnectAtStartKey = "k4sync.link.connectAtStart";
/** After a lost link: the first attempt after this long, then twice as long each time, at most kRetryMaxMs. */
export const kRetryFirstMs = 3000;
export const kRetryMaxMs = 30000;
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
    // The user asked to scan, and the scan was stopped because the radio cannot be used: it starts
    // again by itself once the radio is back.
    this.scanWanted = false;
    this.radio = new RadioWatch(() => this.scanning || this.scanWanted
      || ["seeking", "connecting", "failed", "lost", "notfound"].includes(this.phase));
    this.radio.onChange((problem) => this.radioChanged(problem));
    // After a lost link (never after the user's disconnect) the link is tried again by itself,
    // with growing pauses, while the window is open: { device, attempt, timer, delay }.
    this.autoReconnect = true;
    this.connectAtStart = false;
    this.retry = null;
    this.retryFirstMs = kRetryFirstMs;
    // Bluetooth addresses by device id, as bluetoothd knows them (the desktop module tells).
    this.addresses = new Map();
    this.addressTimer = null;
  }

  startRetry(device) {
    this.stopRetry();
    if (!this.autoReconnect) return;
    this.retry = { device: { id: device.id, name: device.name }, attempt: 0, timer: null, delay: 0 };
    this.scheduleRetry();
  }

  scheduleRetry() {
    const r = this.retry;
    if (!r) return;
    r.delay = Math.min(kRetryMaxMs, this.retryFirstMs * 2 ** r.attempt);
    r.attempt++;
    clearTimeout(r.timer);
    r.timer = setTimeout(() => this.retryNow(r), r.delay);
  }

  async retryNow(r) {
    if (this.retry !== r) return;
    // Nothing to try while the radio itself cannot be used; the next pause is the longest.
    if (this.radio.problem) {
      this.scheduleRetry();
      return;
    }
    await this.connectRemembered(r.device, true);
  }

  stopRetry() {
    if (!this.retry) return;
    clearTimeout(this.retry.timer);
    this.retry = null;
    this.changed();
  }

  /** The connection card's line while the link is tried again by itself, or "". */
  get retryText() {
    const r = this.retry;
    if (!r) return "";
    if (this.radio.problem) return tr("蓝牙可用后自动重新连接", "Reconnects by itself once Bluetooth can be used");
    if (this.phase === "connecting" || this.phase === "seeking") return tr(`正在自动重新连接（第 ${r.attempt} 次）…`, `Reconnecting by itself (attempt ${r.attempt})…`);
    return tr(`${Math.round(r.delay / 1000)} 秒后自动重新连接（第 ${r.attempt} 次）`, `Reconnecting by itself in ${Math.round(r.delay / 1000)} s (attempt ${r.attempt})`);
  }

  /** {address, type} of a device, or null while unknown. */
  addressOf(id) {
    return (typeof id === "string" && this.addresses.get(id.toUpperCase())) || null;
  }

  /** Asks for the addresses soon (once for a burst of new devices). */
  learnAddresses() {
    if (this.addressTimer || !desktop.has("deviceAddresses")) return;
    this.addressTimer = setTimeout(async () => {
      const r = await desktop.call("deviceAddresses");
      this.addressTimer = null;
      if (!r.ok || !r.value || typeof r.value !== "object") return;
      let changed = false;
      for (const [id, a] of Object.entries(r.value)) {
        if (!a || typeof a.address !== "string") continue;
        const key = id.toUpperCase();
        const old = this.addresses.get(key);
        if (old && old.address === a.address && old.type === a.type) continue;
        this.addresses.set(key, { address: a.address, type: a.type === "random" ? "random" : "public" });
        changed = true;
      }
      if (changed) this.changed();
    }, 300);
  }

  /** The radio's problem in words, or "" while it can be used. */
  get radioProblem() {
    return problemText(this.radio.problem);
  }

  async radioChanged(problem) {
    if (problem) {
      const text = problemText(problem);
      if (this.seek) {
        this.endSeek();
        this.fail("failed", text);
      } else if (["failed", "lost", "notfound"].includes(this.phase)) {
        this.reason = text;
      }
      // A scan the user is starting says it itself ("Cannot scan: …").
      if (!this.scanBusy) this.ctx.report(text);
      if (this.scanning) {
        // A scan waiting for a radio that will not come is no scan: say so, and start it again
        // once the radio is back.
        // The scan is over for the page at once; the link's own answer may wait on the radio.
        this.scanWanted = true;
        this.scanning = false;
        ble.stopScan();
      }
    } else {
      this.ctx.status(tr("蓝牙已可用", "Bluetooth is available"), "ok");
      if (this.scanWanted && !this.scanning) {
        this.scanWanted = false;
        const r = await this.startScan();
        if (r.ok) this.ctx.status(tr("蓝牙已可用，继续扫描 K4…", "Bluetooth is available; scanning for K4 devices…"), "ok");
      }
    }
    this.changed();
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
      this.scanWanted = false;
      const r = await this.stopScan();
      if (!r.ok) this.ctx.report(tr(`停止扫描失败：${nativeText(r.error.message)}`, `Could not stop scanning: ${nativeText(r.error.message)}`));
      else this.ctx.status(tr("已停止扫描", "Scanning stopped"));
    } else {
      this.devices.clear();
      this.scanWanted = false;
      const r = await this.startScan();
      // A scan may also be parked by the link until a radio starts that will never start.
      const problem = r.ok ? await this.radio.check() : null;
      if (r.ok && problem) {
        this.scanWanted = true;
        this.scanning = false;
        ble.stopScan();
        const why = problemText(problem);
        this.ctx.report(tr(`无法扫描：${why}`, `Cannot scan: ${why}`));
      } else if (r.ok) {
        this.ctx.status(tr("正在扫描 K4…", "Scanning for K4 devices…"), "ok");
      } else {
        // "Unsupported" covers a stopped bluetoothd, a missing adapter and no system bus alike:
        // the radio's facts tell which.
        // "Off" and "not allowed" are already exact, and stay in the link's own words.
        const exact = r.error.code === "BLE_OFF" || r.error.code === "BLE_UNAUTH";
        const problem = await this.radio.check();
        const why = problem && !exact ? problemText(problem) : nativeText(r.error.message, r.error.code);
        this.ctx.report(tr(`无法扫描：${why}`, `Cannot scan: ${why}`));
      }
    }
    this.scanBusy = false;
    this.changed();
  }

  onScanResult(body) {
    if (!this.devices.add(body)) return;
    if (!this.addressOf(body.id.trim())) this.learnAddresses();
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
  async connectRemembered(device, auto = false) {
    if (!device || this.phase === "connecting" || this.phase === "seeking") return;
    const heard = this.devices.get(device.id) || (device.byName ? this.devices.findByName(device.name) : null);
    if (heard) {
      await this.connect(heard.id, heard.name || device.name, auto);
      return;
    }
    await this.seekDevice(device, auto);
  }

  async seekDevice(device, auto = false) {
    if (!auto) this.stopRetry();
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
    this.stopRetry();
    if (!this.seek) return;
    const name = this.seek.name;
    this.endSeek();
    this.phase = "idle";
    this.ctx.status(tr(`已取消寻找 ${name}`, `Stopped looking for ${name}`));
    this.changed();
  }

  fail(phase, reason) {
    this.phase = phase;
    // A radio that cannot be used is the reason, whatever the attempt itself ran into.
    this.reason = this.radio.problem ? problemText(this.radio.problem) : reason;
    reason = this.reason;
    const text = tr(`连接 ${this.device.name} 失败：${reason}`, `Connecting to ${this.device.name} failed: ${reason}`);
    if (this.retry) {
      // Each try by itself is news for the status line, not a new error row in the console.
      this.ctx.status(text, "error");
      this.scheduleRetry();
    } else {
      this.ctx.report(text);
    }
    this.changed();
  }

  async connect(id, name, auto = false) {
    // The user's own connect (to this device or another) ends the tries by themselves.
    if (!auto) this.stopRetry();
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
      await this.seekDevice(this.device, auto);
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
    if (this.retry) {
      clearTimeout(this.retry.timer);
      this.retry = null;
    }
    this.learnAddresses();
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
    this.stopRetry();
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
      this.reason = this.userDisconnect ? "" : tr("K4 没有回应（关机、超出范围或链路中断）：请确认它已开机并在附近", "the K4 went away (switched off, out of range or the link broke): make sure it is on and nearby");
      if (!this.userDisconnect) {
        this.ctx.report(tr(`${name} 连接已丢失`, `Lost the connection to ${name}`));
        this.ctx.log(tr(`${name} 连接已丢失`, `Lost the connection to ${name}`));
        // bluetoothd stopping or the adapter going off ends the link too: find out which.
        if (this.radio.problem) this.reason = problemText(this.radio.problem);
        this.radio.check();
        this.startRetry(this.device);
      }
      this.changed();
    }
  }

  onLog(message) {
    if (this.phase === "connecting") this.logsSinceAttempt.push(message);
    // The link parks a scan while the radio starts; whether it will start, the radio's facts say.
    if (nativeMessageId(message) === "ScanParked") this.radio.check();
  }
}

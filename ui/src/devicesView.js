// The left column: scanning, the current link and the device remembered from the last session,
// then the device list. Every block keeps its height whatever it shows, so nothing under the
// pointer moves when a card fills in or a reason appears.

import { h, setText } from "./dom.js";
import { signalBars } from "./codec.js";
import { phaseText, kAutoReconnectKey, kConnectAtStartKey, kKeepScanKey } from "./link.js";
import { tr } from "./i18n.js";

const kMaxRows = 200;

function bars(level) {
  const el = h("span", { class: "bars", title: level === null ? tr("无信号强度", "no signal strength") : `${level}/4` });
  for (let i = 1; i <= 4; i++) el.append(h("i", { dataset: level !== null && i <= level ? { on: "" } : {} }));
  return el;
}

// A device's name on one line and its Bluetooth address (with its type) on the next, each kept
// whole on its line; the long device id is the element's title.
// A narrow column puts the address type on a line of its own rather than cutting it.
function identity(id) {
  const addr = h("span", { class: "daddr mono" });
  const type = h("span", { class: "dtype mono" });
  const el = h("div", { id, class: "identity" }, h("span", { class: "dname" }), h("span", { class: "dline" }, addr, type));
  el.parts = { name: el.firstChild, addr, type };
  return el;
}

function showIdentity(el, link, device, none) {
  const { name, addr, type } = el.parts;
  if (!device) {
    setText(name, none);
    setText(addr, "");
    setText(type, "");
    el.removeAttribute("title");
    return;
  }
  const a = link.addressOf(device.id);
  setText(name, device.name);
  setText(addr, a ? a.address : device.id);
  setText(type, a ? (a.type === "random" ? tr("随机地址", "random") : tr("公共地址", "public")) : "");
  el.title = tr(`设备 ID ${device.id}`, `Device id ${device.id}`);
}

/** "just now", "seen 40 s ago", "seen 2 min ago", "seen 3 h ago". */
export function seenAgo(ms) {
  const s = Math.max(0, Math.round(ms / 1000));
  if (s < 5) return tr("刚刚听到", "seen just now");
  if (s < 60) return tr(`${s} 秒前听到`, `seen ${s} s ago`);
  if (s < 3600) return tr(`${Math.floor(s / 60)} 分钟前听到`, `seen ${Math.floor(s / 60)} min ago`);
  return tr(`${Math.floor(s / 3600)} 小时前听到`, `seen ${Math.floor(s / 3600)} h ago`);
}

export class DevicesView {
  constructor(link, ctx) {
    this.link = link;
    this.ctx = ctx;
    this.rows = new Map();
    this.scanButton = h("button", { id: "scan-toggle", class: "primary", onclick: () => link.toggleScan() });
    this.keepScan = h("input", { id: "scan-keep", type: "checkbox", onchange: () => this.keepChanged() });
    this.count = h("span", { id: "scan-count", class: "muted num" });
    this.connState = h("div", { id: "conn-state", class: "pill", role: "status", "aria-live": "polite" },
      h("span", { class: "dot" }), h("span", { class: "label" }));
    this.connName = identity("conn-device");
    this.reason = h("div", { id: "conn-reason", class: "reason", "aria-live": "polite" });
    this.retry = h("div", { id: "conn-retry", class: "retry warn" });
    this.autoReconnect = h("input", { id: "link-auto-reconnect", type: "checkbox", checked: true,
      onchange: () => this.settingChanged("autoReconnect", kAutoReconnectKey, this.autoReconnect.checked) });
    this.connectAtStart = h("input", { id: "link-connect-at-start", type: "checkbox",
      onchange: () => this.settingChanged("connectAtStart", kConnectAtStartKey, this.connectAtStart.checked) });
    this.reconnectButton = h("button", { id: "reconnect", class: "primary", onclick: () => this.reconnect() }, tr("重新连接", "Reconnect"));
    this.disconnectButton = h("button", { id: "disconnect", class: "danger", onclick: () => link.disconnect() }, tr("断开", "Disconnect"));
    this.lastName = identity("last-device-name");
    this.lastConnect = h("button", { id: "last-device-connect", onclick: () => this.lastClicked() }, tr("连接", "Connect"));
    this.lastCard = h("div", { id: "last-device", class: "section last" },
      h("h2", {}, tr("上次连接的设备", "Last device")),
      h("div", { class: "row nowrap" }, h("div", { class: "grow" }, this.lastName), this.lastConnect));
    this.list = h("ul", { id: "device-list", class: "devices", "aria-label": tr("找到的设备", "Devices found") });
    this.empty = h("li", { class: "empty" });
    this.el = h("aside", { class: "side", "aria-label": tr("设备", "Devices") },
      h("div", { class: "section" }, h("h2", {}, tr("设备", "Devices")),
        h("div", { class: "row nowrap" }, this.scanButton, this.count),
        h("label", { class: "check keep" }, this.keepScan, tr("连接后继续扫描", "Keep scanning after connecting"))),
      h("div", { class: "section" }, h("h2", {}, tr("连接", "Connection")),
        h("div", { class: "row nowrap" }, this.connState, h("span", { class: "grow" }), this.reconnectButton, this.disconnectButton),
        h("div", { class: "row" }, this.connName), this.reason, this.retry,
        h("label", { class: "check keep" }, this.autoReconnect, tr("连接丢失后自动重新连接", "Reconnect by itself after a lost link")),
        h("label", { class: "check keep" }, this.connectAtStart, tr("启动时连接上次的设备", "Connect to the last device at start"))),
      this.lastCard,
      this.list);
  }

  /** While the scan is stopped, the "seen … ago" figures age: they are drawn again now and then. */
  startAging() {
    if (this.aging) return;
    this.aging = setInterval(() => {
      if (!this.link.scanning && this.link.devices.size) this.ctx.mark(this);
    }, 15000);
  }

  restore(keep, autoReconnect, connectAtStart) {
    this.link.keepScanning = keep === "true";
    this.keepScan.checked = this.link.keepScanning;
    // Reconnecting by itself is on unless turned off; connecting at start is off unless turned on.
    this.link.autoReconnect = autoReconnect !== "false";
    this.autoReconnect.checked = this.link.autoReconnect;
    this.link.connectAtStart = connectAtStart === "true";
    this.connectAtStart.checked = this.link.connectAtStart;
  }

  settingChanged(field, key, on) {
    this.link[field] = on;
    if (field === "autoReconnect" && !on) this.link.stopRetry();
    this.ctx.settings.set(key, String(on));
  }

  keepChanged() {
    this.link.keepScanning = this.keepScan.checked;
    this.ctx.settings.set(kKeepScanKey, String(this.keepScan.checked));
  }

  lastClicked() {
    if (this.link.phase === "seeking") this.link.cancelSeek();
    else this.link.connectRemembered(this.link.lastDevice);
  }

  reconnect() {
    if (this.link.device) this.link.connectRemembered(this.link.device);
  }

  render() {
    const link = this.link;
    setText(this.scanButton, link.scanning ? tr("停止扫描", "Stop scanning") : tr("开始扫描", "Scan"));
    this.scanButton.disabled = link.scanBusy;
    this.scanButton.className = link.scanning ? "" : "primary";
    setText(this.count, link.devices.size ? tr(`找到 ${link.devices.size} 台`, `${link.devices.size} found`)
      : link.scanWanted ? tr("等待蓝牙…", "Waiting for Bluetooth…") : link.scanning ? tr("扫描中…", "Scanning…") : "");

    this.connState.dataset.phase = link.phase;
    setText(this.connState.querySelector(".label"), phaseText(link.phase));
    showIdentity(this.connName, link, link.device, "—");
    setText(this.reason, ["failed", "lost", "notfound"].includes(link.phase) ? link.reason : "");
    setText(this.retry, link.retryText);
    this.reason.title = this.reason.textContent;
    const name = link.device ? link.device.name : "";
    // After the user's own disconnect the device's row connects it again; after a failure or a
    // loss, this card's 重新连接 does (and no other button for the same device).
    const canReconnect = !!link.device && ["failed", "lost", "notfound"].includes(link.phase);
    this.reconnectButton.hidden = !canReconnect;
    this.reconnectButton.setAttribute("aria-label", tr(`重新连接 ${name}`, `Reconnect ${name}`));
    this.disconnectButton.hidden = canReconnect;
    this.disconnectButton.disabled = !link.busy;
    this.disconnectButton.setAttribute("aria-label", link.phase === "seeking" ? tr(`停止寻找 ${name}`, `Stop looking for ${name}`)
      : tr(`断开 ${name || "K4"}`, `Disconnect ${name || "K4"}`));
    setText(this.disconnectButton, link.phase === "seeking" ? tr("取消", "Cancel") : tr("断开", "Disconnect"));
    this.renderLast();
    this.renderList();
  }

  renderLast() {
    const link = this.link;
    const last = link.lastDevice;
    const current = !!last && !!link.device && link.device.id.toUpperCase() === last.id.toUpperCase();
    const seeking = current && link.phase === "seeking";
    // "connected" only once the link is ready; while it comes up the card says so.
    const connected = current && link.phase === "ready";
    const connecting = current && link.phase === "connecting";
    this.lastCard.dataset.state = !last ? "none" : seeking ? "seeking" : connected || connecting ? "current" : "offer";
    showIdentity(this.lastName, link, last, tr("还没有连接过 K4", "No K4 connected yet"));
    // One control per action: when the connection card offers 重新连接 for this same device, the
    // card below offers nothing more.
    const reconnectOffered = current && ["failed", "lost", "notfound"].includes(link.phase);
    // A device heard in this session is connected from its row in the list.
    const listed = !!last && !seeking && !!link.devices.get(last.id);
    this.lastConnect.hidden = !last || connected || connecting || reconnectOffered || listed;
    this.lastConnect.disabled = !last || (!seeking && link.phase === "connecting");
    setText(this.lastConnect, seeking ? tr("取消", "Cancel") : tr("连接", "Connect"));
    if (last) {
      this.lastConnect.setAttribute("aria-label", seeking ? tr(`停止寻找 ${last.name}`, `Stop looking for ${last.name}`)
        : tr(`连接 ${last.name}`, `Connect ${last.name}`));
    }
    this.lastCard.querySelector("h2").dataset.note = connected ? tr("已连接", "connected") : connecting ? tr("连接中…", "connecting…")
      : seeking ? tr("正在寻找…", "looking for it…") : "";
  }

  renderList() {
    const link = this.link;
    const devices = link.devices.sorted().slice(0, kMaxRows);
    const keep = new Set(devices.map((d) => d.id));
    for (const [id, row] of this.rows) {
      if (!keep.has(id)) {
        row.el.remove();
        this.rows.delete(id);
      }
    }
    if (!devices.length) {
      // While the radio cannot be used, what to do about it is the only useful line here.
      const problem = link.radioProblem;
      const again = link.scanWanted ? tr(" 解决后会自动继续扫描。", " Scanning resumes by itself once it is fixed.") : "";
      setText(this.empty, problem ? problem + again
        : link.scanning ? tr("正在寻找 K4…请确认它已开机并在附近。", "Looking for K4 devices… make sure yours is on and nearby.")
          : tr("打开 K4 的电源，然后点击“开始扫描”。", "Turn the K4 on, then press Scan."));
      if (problem) this.empty.dataset.problem = "";
      else delete this.empty.dataset.problem;
      if (this.empty.parentNode !== this.list) this.list.append(this.empty);
    } else {
      this.empty.remove();
    }
    let prev = null;
    for (const d of devices) {
      let row = this.rows.get(d.id);
      if (!row) {
        row = this.makeRow(d);
        this.rows.set(d.id, row);
      }
      this.updateRow(row, d);
      // Move only what is out of place, so a steady list costs no DOM work.
      const want = prev ? prev.nextSibling : this.list.firstChild;
      if (want !== row.el) this.list.insertBefore(row.el, want);
      prev = row.el;
    }
  }

  makeRow(d) {
    const row = { name: h("span", { class: "name" }), id: h("span", { class: "id mono" }), rssi: h("span", { class: "rssi num" }) };
    row.bars = h("span");
    row.button = h("button", { class: "device-connect", onclick: () => this.link.connect(d.id, row.device.name) }, tr("连接", "Connect"));
    row.el = h("li", { dataset: { id: d.id } }, row.name, row.bars, row.button, row.id, row.rssi);
    return row;
  }

  updateRow(row, d) {
    row.device = d;
    setText(row.name, d.name);
    const level = signalBars(d.rssi);
    if (row.level !== level) {
      row.level = level;
      row.bars.replaceChildren(bars(level));
    }
    const link = this.link;
    const current = link.device && link.device.id === d.id && link.phase !== "idle";
    if (current) row.el.dataset.current = "";
    else delete row.el.dataset.current;
    // The link's own device is connected from the connection card (重新连接), not a second button.
    row.button.hidden = !!current && ["failed", "lost", "notfound", "ready"].includes(link.phase);
    row.button.disabled = link.phase === "connecting";
    const a = link.addressOf(d.id);
    setText(row.id, a ? a.address : d.id);
    row.id.title = tr(`设备 ID ${d.id}`, `Device id ${d.id}`);
    // Once the scan stopped, a signal figure is old news: say when the device was last heard.
    const fresh = link.scanning || Date.now() - d.seenAt < 10000;
    setText(row.rssi, fresh ? (d.rssi === null ? "— dBm" : `${d.rssi} dBm`) : seenAgo(Date.now() - d.seenAt));
    row.button.setAttribute("aria-label", tr(`连接 ${d.name}`, `Connect ${d.name}`));
  }
}

// The left column: scanning, the current link and the device remembered from the last session,
// then the device list. Every block keeps its height whatever it shows, so nothing under the
// pointer moves when a card fills in or a reason appears.

import { h, setText } from "./dom.js";
import { signalBars } from "./codec.js";
import { phaseText, kKeepScanKey } from "./link.js";
import { tr } from "./i18n.js";

const kMaxRows = 200;

function bars(level) {
  const el = h("span", { class: "bars", title: level === null ? tr("无信号强度", "no signal strength") : `${level}/4` });
  for (let i = 1; i <= 4; i++) el.append(h("i", { dataset: level !== null && i <= level ? { on: "" } : {} }));
  return el;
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
    this.connName = h("div", { id: "conn-device", class: "mono" });
    this.reason = h("div", { id: "conn-reason", class: "reason", "aria-live": "polite" });
    this.reconnectButton = h("button", { id: "reconnect", class: "primary", onclick: () => this.reconnect() }, tr("重新连接", "Reconnect"));
    this.disconnectButton = h("button", { id: "disconnect", class: "danger", onclick: () => link.disconnect() }, tr("断开", "Disconnect"));
    this.lastName = h("div", { id: "last-device-name", class: "mono" });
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
        h("div", { class: "row" }, this.connName), this.reason),
      this.lastCard,
      this.list);
  }

  restore(keep) {
    this.link.keepScanning = keep === "true";
    this.keepScan.checked = this.link.keepScanning;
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
    setText(this.connName, link.device ? `${link.device.name}  ${link.device.id}` : "—");
    setText(this.reason, ["failed", "lost", "notfound"].includes(link.phase) ? link.reason : "");
    this.reason.title = this.reason.textContent;
    const name = link.device ? link.device.name : "";
    const canReconnect = !!link.device && ["failed", "lost", "notfound", "disconnected"].includes(link.phase);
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
    const connected = current && (link.phase === "ready" || link.phase === "connecting");
    this.lastCard.dataset.state = !last ? "none" : seeking ? "seeking" : connected ? "current" : "offer";
    setText(this.lastName, last ? `${last.name}  ${last.id}` : tr("还没有连接过 K4", "No K4 connected yet"));
    this.lastConnect.hidden = !last || connected;
    this.lastConnect.disabled = !last || (!seeking && link.phase === "connecting");
    setText(this.lastConnect, seeking ? tr("取消", "Cancel") : tr("连接", "Connect"));
    if (last) {
      this.lastConnect.setAttribute("aria-label", seeking ? tr(`停止寻找 ${last.name}`, `Stop looking for ${last.name}`)
        : tr(`连接 ${last.name}`, `Connect ${last.name}`));
    }
    this.lastCard.querySelector("h2").dataset.note = connected ? tr("已连接", "connected") : seeking ? tr("正在寻找…", "looking for it…") : "";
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
    setText(row.id, d.id);
    setText(row.rssi, d.rssi === null ? "— dBm" : `${d.rssi} dBm`);
    const level = signalBars(d.rssi);
    if (row.level !== level) {
      row.level = level;
      row.bars.replaceChildren(bars(level));
    }
    const current = this.link.device && this.link.device.id === d.id && this.link.phase !== "idle";
    if (current) row.el.dataset.current = "";
    else delete row.el.dataset.current;
    row.button.disabled = this.link.phase === "connecting" || (current && this.link.phase === "ready");
    row.button.setAttribute("aria-label", tr(`连接 ${d.name}`, `Connect ${d.name}`));
  }
}

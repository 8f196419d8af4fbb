// The left column: scanning, the device list, the current link and the device remembered from the
// last session.

import { h, setText } from "./dom.js";
import { signalBars } from "./codec.js";
import { phaseText } from "./link.js";

const kMaxRows = 200;

function bars(level) {
  const el = h("span", { class: "bars", title: level === null ? "无信号强度" : `${level}/4` });
  for (let i = 1; i <= 4; i++) el.append(h("i", { dataset: level !== null && i <= level ? { on: "" } : {} }));
  return el;
}

export class DevicesView {
  constructor(link) {
    this.link = link;
    this.rows = new Map();
    this.scanButton = h("button", { id: "scan-toggle", class: "primary", onclick: () => link.toggleScan() }, "开始扫描");
    this.count = h("span", { class: "muted" });
    this.connState = h("div", { id: "conn-state", class: "pill" }, h("span", { class: "dot" }), h("span", { class: "label" }));
    this.connName = h("div", { class: "mono" });
    this.reason = h("div", { id: "conn-reason", class: "reason" });
    this.disconnectButton = h("button", { id: "disconnect", class: "danger", onclick: () => link.disconnect() }, "断开");
    this.lastName = h("div", { class: "mono" });
    this.lastConnect = h("button", { id: "last-device-connect", onclick: () => this.connectLast() }, "连接");
    this.lastCard = h("div", { id: "last-device", class: "section" },
      h("h2", {}, "上次连接的设备"), h("div", { class: "row" }, h("div", { class: "grow" }, this.lastName), this.lastConnect));
    this.list = h("ul", { id: "device-list", class: "devices" });
    this.empty = h("li", { class: "empty" });
    this.el = h("aside", { class: "side" },
      h("div", { class: "section" }, h("h2", {}, "设备"), h("div", { class: "row" }, this.scanButton, this.count)),
      h("div", { class: "section" }, h("h2", {}, "连接"),
        h("div", { class: "row" }, this.connState, h("span", { class: "grow" }), this.disconnectButton),
        h("div", { class: "row" }, this.connName), this.reason),
      this.lastCard,
      this.list);
  }

  connectLast() {
    const d = this.link.lastDevice;
    if (d) this.link.connect(d.id, d.name);
  }

  render() {
    const link = this.link;
    setText(this.scanButton, link.scanning ? "停止扫描" : "开始扫描");
    this.scanButton.disabled = link.scanBusy;
    this.scanButton.className = link.scanning ? "" : "primary";
    setText(this.count, link.devices.size ? `找到 ${link.devices.size} 台` : link.scanning ? "扫描中…" : "");

    this.connState.dataset.phase = link.phase;
    setText(this.connState.querySelector(".label"), phaseText(link.phase));
    setText(this.connName, link.device ? `${link.device.name}  ${link.device.id}` : "—");
    setText(this.reason, link.phase === "failed" || link.phase === "lost" ? link.reason : "");
    this.disconnectButton.disabled = !(link.phase === "ready" || link.phase === "connecting");

    const last = link.lastDevice;
    this.lastCard.hidden = !last;
    if (last) setText(this.lastName, `${last.name}  ${last.id}`);
    this.lastConnect.disabled = !last || link.phase === "connecting";

    this.renderList();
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
      setText(this.empty, link.scanning ? "正在寻找 K4…" : "点击“开始扫描”寻找附近的 K4");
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
    const row = { name: h("span", { class: "name" }), id: h("span", { class: "id" }), rssi: h("span", { class: "rssi" }) };
    row.bars = h("span");
    row.button = h("button", { class: "device-connect", onclick: () => this.link.connect(d.id, row.device.name) }, "连接");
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
  }
}

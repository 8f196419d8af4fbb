// What is wrong with the computer's Bluetooth, in words that say what to do. The device link only
// knows "unsupported", "off" or "not allowed", and a scan asked for while the radio starts waits
// without ever hearing that it will not start. The desktop module tells the real state (the system
// bus, bluetoothd, access, the adapter), and this watch asks again every two seconds while anything
// on screen depends on it, so a stuck "scanning" or "starting" turns into the real cause within a
// few seconds, and the cause goes away by itself once the user fixed it.

import { desktop } from "./native.js";
import { tr } from "./i18n.js";

export const kRadioPollMs = 2000;

const kProblems = {
  nobus: ["无法连接系统总线 (D-Bus)，所以用不了蓝牙：请确认系统的 dbus 服务在运行",
    "The system bus (D-Bus) cannot be reached, so Bluetooth cannot be used: make sure the dbus service runs"],
  noservice: ["蓝牙服务 bluetoothd 没有运行：用 sudo systemctl enable --now bluetooth 启动它，之后会自动接上",
    "The Bluetooth service (bluetoothd) is not running: start it with sudo systemctl enable --now bluetooth; K4Sync picks it up by itself"],
  denied: ["不允许访问蓝牙服务：把用户加入 bluetooth 组（sudo usermod -aG bluetooth $USER）后重新登录",
    "Access to the Bluetooth service is denied: add yourself to the bluetooth group (sudo usermod -aG bluetooth $USER) and log in again"],
  noadapter: ["这台电脑上没有蓝牙适配器：插入或启用一个支持低功耗蓝牙的适配器",
    "This computer has no Bluetooth adapter: plug in or enable one with Bluetooth LE"],
  off: ["蓝牙适配器已关闭：用 bluetoothctl power on 打开（被 rfkill 阻止时先 rfkill unblock bluetooth）",
    "The Bluetooth adapter is off: turn it on with bluetoothctl power on (first rfkill unblock bluetooth if it is blocked)"],
  noanswer: ["蓝牙服务没有回应：正在重试",
    "The Bluetooth service does not answer; trying again"],
};

/** The problem the facts show ({kind}), or null when the radio can be used. Odd facts are no facts. */
export function radioProblem(facts) {
  if (!facts || typeof facts !== "object") return null;
  if (facts.bus !== true) return { kind: "nobus" };
  if (facts.service !== true) return { kind: "noservice" };
  if (facts.access === "denied") return { kind: "denied" };
  if (facts.access !== "granted") return { kind: "noanswer" };
  if (!(facts.adapters > 0)) return { kind: "noadapter" };
  if (facts.powered !== true) return { kind: "off" };
  return null;
}

/** The words for a problem, with the next step. */
export function problemText(problem) {
  const t = problem && kProblems[problem.kind];
  return t ? tr(t[0], t[1]) : "";
}

export class RadioWatch {
  /** `wanted()` says whether anything on screen now depends on the radio's state. */
  constructor(wanted = () => false) {
    this.wanted = wanted;
    this.problem = null;
    this.facts = null; // the last answer, e.g. the adapter's address
    this.pollMs = kRadioPollMs;
    this.timer = null;
    this.asking = null;
    this.listeners = new Set();
  }

  get available() {
    return desktop.has("radioFacts");
  }

  onChange(fn) {
    this.listeners.add(fn);
  }

  /** Asks now (one question at a time) and answers the problem, or null. */
  check() {
    if (!this.available) return Promise.resolve(null);
    if (this.asking) return this.asking;
    clearTimeout(this.timer);
    this.timer = null;
    this.asking = desktop.call("radioFacts").then((r) => {
      this.asking = null;
      if (r.ok && r.value && typeof r.value === "object") {
        this.facts = r.value;
        const next = radioProblem(r.value);
        const changed = (next && next.kind) !== (this.problem && this.problem.kind);
        this.problem = next;
        if (changed) for (const fn of [...this.listeners]) fn(next);
      }
      this.schedule();
      return this.problem;
    });
    return this.asking;
  }

  /** Goes on asking while a problem stands or something on screen waits for the radio. */
  schedule() {
    clearTimeout(this.timer);
    this.timer = null;
    if (this.problem || this.wanted()) this.timer = setTimeout(() => this.check(), this.pollMs);
  }

  stop() {
    clearTimeout(this.timer);
    this.timer = null;
  }
}

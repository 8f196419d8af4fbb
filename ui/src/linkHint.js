// The line under a panel's send controls while nothing is connected: why they are disabled, and,
// after a lost link, 重新连接 right where the user is looking.

import { h, setText } from "./dom.js";
import { tr } from "./i18n.js";

export class LinkHint {
  constructor(link, id) {
    this.link = link;
    this.text = h("span", {});
    this.button = h("button", { id: `${id}-reconnect`, class: "primary small", onclick: () => this.reconnect() });
    this.el = h("div", { id: `${id}-reason`, class: "row nowrap hint-row muted" }, this.text, this.button);
  }

  reconnect() {
    if (this.link.device) this.link.connectRemembered(this.link.device);
  }

  /** `extra`: a reason of the panel's own, shown when the link is fine; `mistake`: what is wrong
   * with what the user typed, shown first (in red) whatever the link does, since it is what the
   * user is looking at while typing. */
  render(extra = "", mistake = "") {
    const link = this.link;
    const again = !!link.device && ["lost", "failed", "notfound", "disconnected"].includes(link.phase);
    const busy = link.phase === "seeking" || link.phase === "connecting";
    const text = link.ready ? extra
      : busy ? tr("正在连接 K4…", "Connecting to the K4…")
        : again ? tr(`${link.device.name} 未连接：重新连接后才能发送。`, `${link.device.name} is not connected: reconnect to send.`)
          : tr("未连接 K4：先在左侧连接设备，才能发送。", "No K4 connected: connect one on the left to send.");
    // The line stays when it has nothing to say (it keeps its height), so nothing below it jumps.
    setText(this.text, mistake || text);
    // A narrow window may cut the line short; the whole of it is its title.
    if (this.text.title !== (mistake || text)) this.text.title = mistake || text;
    this.text.classList.toggle("bad", !!mistake);
    this.button.hidden = !again;
    if (again) {
      setText(this.button, tr("重新连接", "Reconnect"));
      this.button.setAttribute("aria-label", tr(`重新连接 ${link.device.name}`, `Reconnect ${link.device.name}`));
    }
  }
}

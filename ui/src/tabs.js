// The tools on the right as a tab list: one Tab stop for the list, arrow keys, Home and End move
// between tabs and show their panel at once, each panel labelled by its tab.

import { h } from "./dom.js";
import { toggle } from "./topBar.js";

export class Tabs {
  /** `tabs`: [key, label, view] in order; `onSelect(key, previous)` after a change. */
  constructor(tabs, onSelect) {
    this.tabs = tabs;
    this.onSelect = onSelect;
    this.current = null;
    this.buttons = tabs.map(([key, label, view]) => {
      const b = h("button", { role: "tab", id: `tab-${key}`, "aria-controls": `pane-${key}`, dataset: { tab: key },
        onclick: () => this.select(key), onkeydown: (e) => this.onKey(e) }, label);
      view.el.id = `pane-${key}`;
      view.el.setAttribute("role", "tabpanel");
      view.el.setAttribute("aria-labelledby", `tab-${key}`);
      return b;
    });
    this.el = h("nav", { class: "tabs", role: "tablist", "aria-orientation": "horizontal" }, this.buttons);
  }

  select(key, focus = false) {
    const previous = this.current;
    this.current = key;
    for (const b of this.buttons) {
      const on = b.dataset.tab === key;
      b.setAttribute("aria-selected", String(on));
      b.tabIndex = on ? 0 : -1;
      if (on && focus) b.focus();
    }
    for (const [k, , view] of this.tabs) toggle(view.el, "active", k === key);
    if (previous !== key) this.onSelect(key, previous);
  }

  onKey(e) {
    const keys = this.tabs.map(([k]) => k);
    const i = keys.indexOf(this.current);
    const to = { ArrowRight: i + 1, ArrowLeft: i - 1, Home: 0, End: keys.length - 1 }[e.key];
    if (to === undefined) return;
    e.preventDefault();
    this.select(keys[(to + keys.length) % keys.length], true);
  }
}

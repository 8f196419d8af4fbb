// A small element builder. Text always goes in as text nodes, never as markup: device names and
// file contents come from outside and must not become HTML.

export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "class") el.className = v;
    else if (k === "dataset") Object.assign(el.dataset, v);
    else if (k.startsWith("on") && typeof v === "function") el.addEventListener(k.slice(2), v);
    else if (k in el && typeof v !== "string") el[k] = v;
    else el.setAttribute(k, v === true ? "" : v);
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    if (Array.isArray(c)) append(el, c);
    else el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
}

// Text that changes often (the console's count, a transfer's progress) changes inside the text node it
// already has. Replacing the node makes WebKit throw away the element's laid-out lines, and it keeps the
// text of every line thrown away in a cache of the whole web process that starts to shrink only after
// ten seconds without layout: a count that changed on every frame of a stream of notifications kept
// thousands of its old values there, and the web process grew for as long as the stream went on.
export function setText(el, text) {
  const s = String(text);
  const only = el.firstChild;
  if (only && only === el.lastChild && only.nodeType === Node.TEXT_NODE) {
    if (only.data !== s) only.data = s;
  } else if (el.textContent !== s) {
    el.textContent = s;
  }
}

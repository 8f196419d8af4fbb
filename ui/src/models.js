// Plain data behind the views, kept apart from the DOM so that it can be tested on its own.

/**
 * Devices met during scanning, the newest first. A device keeps its place when it is heard again
 * (its name and signal update in place), so that a busy scan does not move a row away from the
 * pointer; a device heard for the first time goes on top.
 */
export class DeviceList {
  constructor(limit = 500) {
    this.limit = limit;
    this.byId = new Map();
    this.seq = 0;
  }

  clear() {
    this.byId.clear();
  }

  /** Records one scan report; returns false for a report without a usable id. */
  add(body, now = Date.now()) {
    const id = typeof body.id === "string" ? body.id.trim() : "";
    if (!id) return false;
    const name = typeof body.name === "string" && body.name ? body.name : "PV_K4";
    const rssi = typeof body.rssi === "number" && Number.isFinite(body.rssi) ? body.rssi : null;
    const old = this.byId.get(id);
    if (old) {
      Object.assign(old, { name, rssi, seenAt: now, count: old.count + 1 });
      return true;
    }
    this.byId.set(id, { id, name, rssi, seenAt: now, seq: ++this.seq, count: 1 });
    if (this.byId.size > this.limit) {
      let oldest = null;
      for (const d of this.byId.values()) if (!oldest || d.seq < oldest.seq) oldest = d;
      this.byId.delete(oldest.id);
    }
    return true;
  }

  get(id) {
    return this.byId.get(id);
  }

  /** The newest device heard under exactly this name, or undefined. */
  findByName(name) {
    return this.sorted().find((d) => d.name === name);
  }

  get size() {
    return this.byId.size;
  }

  /** Newest device first. */
  sorted() {
    return [...this.byId.values()].sort((a, b) => b.seq - a.seq);
  }
}

/** A log that keeps the last `cap` entries of a stream, and counts them all. */
export class RingLog {
  constructor(cap) {
    this.cap = cap;
    this.items = [];
    this.total = 0;
  }

  push(entry) {
    this.items.push(entry);
    this.total++;
    // Trim in batches: shifting one element per push is quadratic on a fast stream.
    if (this.items.length > this.cap + Math.max(64, this.cap >> 3)) {
      this.items.splice(0, this.items.length - this.cap);
    }
  }

  kept() {
    return this.items.length > this.cap ? this.items.slice(this.items.length - this.cap) : this.items;
  }

  /** How many entries kept() gives, without copying them. */
  get size() {
    return Math.min(this.items.length, this.cap);
  }

  clear() {
    this.items = [];
  }
}

/** Reads a stored setting as JSON, or gives `fallback` for anything missing or damaged. */
export function parseStored(text, fallback) {
  if (typeof text !== "string" || !text) return fallback;
  try {
    const v = JSON.parse(text);
    return v === null || v === undefined ? fallback : v;
  } catch {
    return fallback;
  }
}

/** Upload chunk size as the user typed it: whole bytes, 1 to 512 (the largest attribute value). */
export function parseChunkSize(text) {
  const s = String(text).trim();
  if (!/^\d+$/.test(s)) return { error: "分块大小必须是整数", en: "the chunk size must be a whole number" };
  const n = Number(s);
  if (n < 1 || n > 512) return { error: "分块大小须在 1 到 512 字节之间", en: "the chunk size must be 1 to 512 bytes" };
  return { value: n };
}

/**
 * Seconds left in a transfer at the pace so far, or null while there is too little to judge by
 * (under half a second or nothing sent yet) or nothing left to judge.
 */
export function secondsRemaining(sent, total, elapsedMs) {
  if (!(total > 0) || !(sent > 0) || !(elapsedMs >= 500) || sent >= total) return null;
  return Math.ceil(((total - sent) * elapsedMs) / sent / 1000);
}

/** A duration in whole seconds as people read it: "42 s", "3 min 05 s", "1 h 02 min". */
export function formatDuration(secs) {
  if (secs === null || !Number.isFinite(secs) || secs < 0) return "";
  const s = Math.round(secs);
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${String(s % 60).padStart(2, "0")} s`;
  return `${Math.floor(s / 3600)} h ${String(Math.floor((s % 3600) / 60)).padStart(2, "0")} min`;
}

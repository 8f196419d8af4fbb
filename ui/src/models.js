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

/**
 * The console's entries: the last `cap` of a stream, and a count of them all. An entry is
 * { kind, filter, label, bytes?, text? }, stamped with the time it is pushed; each gets a sequence
 * number (the first ever is 0), and at(seq) gives it back, as a new object, while it is kept.
 *
 * Entries live in columns made once, not as objects of their own: a notification's bytes are
 * copied into a shared buffer and its time into a number array, so a stream of notifications
 * leaves no object behind. Thousands of small objects that each live a while change how the
 * script engine collects: with the last 2,000 notifications kept as objects, 200 link cycles saw
 * only collections of the young objects, each leaving about a megabyte more behind, and never one
 * of the whole heap, so everything else the page let go of stayed in the web process too. Kept in
 * columns, the heap is collected whole every few seconds and stays near 2 MB.
 */
export class RingLog {
  constructor(cap, slotBytes = 64) {
    this.cap = cap;
    this.slotBytes = slotBytes;
    this.total = 0;
    this.first = 0;
    this.kinds = new Array(cap).fill(null);
    this.filters = new Array(cap).fill(null);
    this.labels = new Array(cap).fill(null);
    this.texts = new Array(cap).fill(null);
    // Bytes longer than a slot keep their own array: rare (console writes, long notifications).
    this.long = new Array(cap).fill(null);
    this.times = new Float64Array(cap);
    this.lengths = new Int32Array(cap).fill(-1);
    this.pool = new Uint8Array(cap * slotBytes);
  }

  /** Stores an entry (its fields are copied; the object itself is not kept) and gives its sequence number. */
  push(entry, now = Date.now()) {
    const seq = this.total;
    const i = seq % this.cap;
    this.kinds[i] = entry.kind;
    this.filters[i] = entry.filter;
    this.labels[i] = entry.label;
    this.texts[i] = typeof entry.text === "string" ? entry.text : null;
    this.times[i] = now;
    const bytes = entry.bytes;
    this.long[i] = null;
    if (!bytes) {
      this.lengths[i] = -1;
    } else {
      this.lengths[i] = bytes.length;
      if (bytes.length <= this.slotBytes) this.pool.set(bytes, i * this.slotBytes);
      else this.long[i] = Uint8Array.from(bytes);
    }
    this.total = seq + 1;
    if (this.total - this.first > this.cap) this.first = this.total - this.cap;
    return seq;
  }

  /** How many entries are kept. */
  get size() {
    return this.total - this.first;
  }

  has(seq) {
    return Number.isInteger(seq) && seq >= this.first && seq < this.total;
  }

  /** The kept entry `seq` as a new object, or undefined once it has gone. */
  at(seq) {
    if (!this.has(seq)) return undefined;
    const i = seq % this.cap;
    const entry = { seq, kind: this.kinds[i], filter: this.filters[i], label: this.labels[i], time: new Date(this.times[i]) };
    const length = this.lengths[i];
    if (length >= 0) {
      entry.bytes = this.long[i] ? this.long[i].slice() : this.pool.slice(i * this.slotBytes, i * this.slotBytes + length);
    }
    if (this.texts[i] !== null) entry.text = this.texts[i];
    return entry;
  }

  /** The sequence numbers of the kept entries whose filter `wanted` has, oldest first. */
  select(wanted) {
    const seqs = [];
    for (let seq = this.first; seq < this.total; seq++) if (wanted.has(this.filters[seq % this.cap])) seqs.push(seq);
    return seqs;
  }

  /** Every kept entry, oldest first, as new objects. */
  kept() {
    const entries = [];
    for (let seq = this.first; seq < this.total; seq++) entries.push(this.at(seq));
    return entries;
  }

  /** Forgets the kept entries; the count of all goes on. */
  clear() {
    this.first = this.total;
    this.texts.fill(null);
    this.long.fill(null);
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

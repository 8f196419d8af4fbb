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
 * { kind, filter, label, bytes?, text?, state? }, stamped with the time it is pushed; each gets a sequence
 * number (the first ever is 0), and at(seq) gives it back, as a new object, while it is kept.
 *
 * Entries live in columns, not as objects of their own: a notification's bytes are copied into
 * a shared buffer, its time into a number array and its kind, filter and label into one number,
 * so a stream of notifications leaves no object behind (about 64 bytes each, 6 MB for 100,000). Thousands of small objects that each live a while change how the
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
    // An entry's kind, filter and label, by the index of their combination: a handful of
    // combinations serve a whole stream.
    this.shapes = [];
    this.shapeIds = new Map();
    // Rare: bytes longer than a slot (console writes, long notifications) and a write's state.
    this.long = new Map();
    this.states = new Map();
    // The columns grow as entries come, doubling up to `cap`: a console that is kept open for a
    // day holds 100,000 entries, one that shows a few link lines costs next to nothing.
    this.room = 0;
    this.makeRoom(Math.min(cap, 256));
  }

  makeRoom(room) {
    const next = {
      shape: new Uint32Array(room),
      texts: new Array(room).fill(null),
      times: new Float64Array(room),
      // Where the entry stands among those of other logs it is shown with (see ConsoleLog).
      orders: new Float64Array(room),
      lengths: new Int32Array(room).fill(-1),
      pool: new Uint8Array(room * this.slotBytes),
    };
    if (this.room) {
      for (let seq = this.first; seq < this.total; seq++) {
        const i = seq % this.room;
        const j = seq % room;
        for (const name of ["shape", "texts", "times", "orders", "lengths"]) next[name][j] = this[name][i];
        next.pool.set(this.pool.subarray(i * this.slotBytes, (i + 1) * this.slotBytes), j * this.slotBytes);
      }
    }
    Object.assign(this, next);
    this.room = room;
  }

  shapeOf(entry) {
    const key = `${entry.kind}\u0000${entry.filter}\u0000${entry.label}`;
    let id = this.shapeIds.get(key);
    if (id === undefined) {
      // Labels come from the channel names the link reports: a few. Past 4,096 of them a new
      // one is not remembered, and its lines read as unknown data.
      if (this.shapes.length >= 4096) return this.shapeOf({ kind: entry.kind, filter: entry.filter, label: "?" });
      id = this.shapes.length;
      this.shapes.push({ kind: entry.kind, filter: entry.filter, label: entry.label });
      this.shapeIds.set(key, id);
    }
    return id;
  }

  /** Stores an entry (its fields are copied; the object itself is not kept) and gives its sequence number. */
  push(entry, now = Date.now(), order = this.total) {
    const seq = this.total;
    if (seq - this.first >= this.room && this.room < this.cap) this.makeRoom(Math.min(this.cap, this.room * 2));
    const i = seq % this.room;
    // Whatever the slot held before goes with it.
    this.long.delete(seq - this.room);
    this.states.delete(seq - this.room);
    this.orders[i] = order;
    if (typeof entry.state === "string") this.states.set(seq, entry.state);
    this.shape[i] = this.shapeOf(entry);
    this.texts[i] = typeof entry.text === "string" ? entry.text : null;
    this.times[i] = now;
    const bytes = entry.bytes;
    if (!bytes) {
      this.lengths[i] = -1;
    } else {
      this.lengths[i] = bytes.length;
      if (bytes.length <= this.slotBytes) this.pool.set(bytes, i * this.slotBytes);
      else this.long.set(seq, Uint8Array.from(bytes));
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
    const i = seq % this.room;
    const { kind, filter, label } = this.shapes[this.shape[i]];
    const entry = { seq, kind, filter, label, time: new Date(this.times[i]) };
    const length = this.lengths[i];
    if (length >= 0) {
      const long = this.long.get(seq);
      entry.bytes = long ? long.slice() : this.pool.slice(i * this.slotBytes, i * this.slotBytes + length);
    }
    if (this.texts[i] !== null) entry.text = this.texts[i];
    const state = this.states.get(seq);
    if (state !== undefined) entry.state = state;
    return entry;
  }

  /** Changes the text and state of the kept entry `seq` (a write that settled); false once it has gone. */
  update(seq, { text, state }) {
    if (!this.has(seq)) return false;
    const i = seq % this.room;
    if (text !== undefined) this.texts[i] = typeof text === "string" ? text : null;
    if (typeof state === "string") this.states.set(seq, state);
    else if (state !== undefined) this.states.delete(seq);
    return true;
  }

  orderOf(seq) {
    return this.orders[seq % this.room];
  }

  filterOf(seq) {
    return this.shapes[this.shape[seq % this.room]].filter;
  }

  /** The sequence numbers of the kept entries whose filter `wanted` has, oldest first. */
  select(wanted) {
    const seqs = [];
    for (let seq = this.first; seq < this.total; seq++) if (wanted.has(this.filterOf(seq))) seqs.push(seq);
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
    this.long.clear();
    this.states.clear();
  }
}

/** The kinds of entry that are bulk traffic: notifications on the data and firmware channels. */
const isBulk = (entry) => entry.kind === "rx" && entry.filter !== "battery";

/**
 * What the console records: bulk traffic (data and firmware-update notifications, thousands per
 * upload) in a ring of its own, apart from everything else (sent lines, link lines, log lines,
 * errors, battery levels), so that an upload's echo never pushes a write or a link line out.
 * Each ring keeps `cap` entries. An entry is known by a reference (ring and sequence number).
 *
 * The filters' view is kept as it goes: per ring, the sequence numbers the filters let through,
 * in arrival order; the n-th line shown is found by merging the two by arrival (a binary search),
 * so a stream costs a push per line and drawing costs what is in sight, however much is kept.
 */
export class ConsoleLog {
  constructor(cap = 100000, slotBytes = 32) {
    this.rings = [new RingLog(cap, slotBytes), new RingLog(cap, slotBytes)];
    this.order = 0;
    this.wanted = null;
    this.views = [new SeqList(), new SeqList()];
  }

  /** Stores an entry; gives its reference. */
  push(entry, now = Date.now()) {
    const r = isBulk(entry) ? 1 : 0;
    const seq = this.rings[r].push(entry, now, this.order++);
    if (!this.wanted || this.wanted.has(entry.filter)) this.views[r].push(seq);
    return seq * 2 + r;
  }

  at(ref) {
    const entry = this.rings[ref & 1].at(ref >>> 1);
    if (entry) entry.ref = ref;
    return entry;
  }

  update(ref, fields) {
    return this.rings[ref & 1].update(ref >>> 1, fields);
  }

  /** Whether the entry `ref` is still kept. */
  has(ref) {
    return this.rings[ref & 1].has(ref >>> 1);
  }

  /** Every entry ever recorded, and how many are kept. */
  get total() {
    return this.rings[0].total + this.rings[1].total;
  }

  get size() {
    return this.rings[0].size + this.rings[1].size;
  }

  /** Shows only the entries whose filter is in `wanted` (a Set; null: all). */
  filter(wanted) {
    this.wanted = wanted;
    this.views = this.rings.map((ring) => {
      const view = new SeqList();
      for (let seq = ring.first; seq < ring.total; seq++) if (!wanted || wanted.has(ring.filterOf(seq))) view.push(seq);
      return view;
    });
  }

  /** How many lines the filters show, of those recorded before arrival `before` (Infinity: all). */
  shown(before = Infinity) {
    this.trim();
    if (before === Infinity) return this.views[0].length + this.views[1].length;
    return this.rings.reduce((sum, ring, r) => sum + this.views[r].countBelow((seq) => ring.orderOf(seq) < before), 0);
  }

  /** The arrival order of the newest entry so far (what a pause holds the view at). */
  get latest() {
    return this.order;
  }

  /** References of up to `count` lines shown from line `k` on (0 is the oldest). */
  slice(k, count) {
    this.trim();
    const [a, b] = this.views;
    const [ra, rb] = this.rings;
    const oa = (i) => ra.orderOf(a.get(i));
    const ob = (i) => rb.orderOf(b.get(i));
    // How many of the first k lines come from the first ring.
    let lo = Math.max(0, k - b.length);
    let hi = Math.min(k, a.length);
    while (lo < hi) {
      const i = (lo + hi) >> 1;
      if (oa(i) < ob(k - i - 1)) lo = i + 1;
      else hi = i;
    }
    let i = lo;
    let j = k - lo;
    const out = [];
    while (out.length < count && (i < a.length || j < b.length)) {
      if (j >= b.length || (i < a.length && oa(i) < ob(j))) out.push(a.get(i++) * 2);
      else out.push(b.get(j++) * 2 + 1);
    }
    return out;
  }

  /** Where the line with reference `ref` is among those shown, or -1. */
  indexOf(ref) {
    this.trim();
    const r = ref & 1;
    const seq = ref >>> 1;
    const view = this.views[r];
    const at = view.countBelow((s) => s < seq);
    if (at >= view.length || view.get(at) !== seq) return -1;
    const order = this.rings[r].orderOf(seq);
    const other = this.views[1 - r];
    const ring = this.rings[1 - r];
    return at + other.countBelow((s) => ring.orderOf(s) < order);
  }

  /** Every kept entry, filtered or not, in arrival order, as new objects. */
  kept() {
    const refs = [];
    this.rings.forEach((ring, r) => { for (let seq = ring.first; seq < ring.total; seq++) refs.push(seq * 2 + r); });
    refs.sort((x, y) => this.rings[x & 1].orderOf(x >>> 1) - this.rings[y & 1].orderOf(y >>> 1));
    return refs.map((ref) => this.at(ref));
  }

  clear() {
    for (const ring of this.rings) ring.clear();
    this.views = [new SeqList(), new SeqList()];
  }

  // Entries pushed out of a ring leave its view from the front.
  trim() {
    for (let r = 0; r < 2; r++) {
      const first = this.rings[r].first;
      const view = this.views[r];
      while (view.length && view.get(0) < first) view.shift();
    }
  }
}

/** A growing list of increasing integers that loses its oldest from the front. */
class SeqList {
  constructor() {
    this.items = [];
    this.head = 0;
  }

  get length() {
    return this.items.length - this.head;
  }

  get(i) {
    return this.items[this.head + i];
  }

  push(v) {
    this.items.push(v);
  }

  shift() {
    this.head++;
    if (this.head > 4096 && this.head * 2 > this.items.length) {
      this.items = this.items.slice(this.head);
      this.head = 0;
    }
  }

  /** How many items from the front satisfy `below` (which holds for a prefix). */
  countBelow(below) {
    let lo = 0;
    let hi = this.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (below(this.get(mid))) lo = mid + 1;
      else hi = mid;
    }
    return lo;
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

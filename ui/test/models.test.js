import { test } from "node:test";
import assert from "node:assert/strict";
import { DeviceList, RingLog, parseChunkSize, parseStored } from "../src/models.js";

test("device list: newest device first, one row per id updated in place, bad reports ignored, bounded", () => {
  const list = new DeviceList(3);
  assert.equal(list.add({ id: "A", name: "PV_K4_1", rssi: -50 }), true);
  list.add({ id: "B", name: "" });
  list.add({ id: "A", name: "PV_K4_1b", rssi: "strong" });
  assert.equal(list.add({ name: "no id" }), false);
  assert.equal(list.add({ id: 7 }), false);
  assert.deepEqual(list.sorted().map((d) => [d.id, d.name, d.rssi, d.count]),
    [["B", "PV_K4", null, 1], ["A", "PV_K4_1b", null, 2]]);
  list.add({ id: "C" });
  list.add({ id: "D" });
  assert.deepEqual(list.sorted().map((d) => d.id), ["D", "C", "B"], "the oldest device makes room");
});

test("ring log keeps the last entries of a fast stream, counts them all, and gives them back whole", () => {
  const log = new RingLog(100, 8);
  const t0 = Date.UTC(2026, 0, 2, 3, 4, 5, 6);
  for (let i = 0; i < 1000; i++) {
    // Every third entry a log line, every tenth carries more bytes than a slot holds.
    const bytes = i % 3 === 0 ? undefined : Uint8Array.from({ length: i % 10 === 1 ? 20 : i % 9 }, (_, k) => (i + k) & 0xff);
    const entry = i % 3 === 0 ? { kind: "log", filter: "log", label: "log", text: `line ${i}` }
      : { kind: "rx", filter: i % 2 ? "rxtx" : "ota", label: "data", bytes };
    assert.equal(log.push(entry, t0 + i), i);
    if (bytes) bytes.fill(0xee);  // the log keeps its own copy
  }
  assert.equal(log.total, 1000);
  assert.equal(log.size, 100);
  assert.equal(log.at(899), undefined, "an entry pushed out of the ring is gone");
  assert.equal(log.at(1000), undefined);
  const kept = log.kept();
  assert.deepEqual(kept.map((e) => e.seq), Array.from({ length: 100 }, (_, k) => 900 + k));
  for (const e of kept) {
    const i = e.seq;
    assert.equal(e.time.getTime(), t0 + i);
    if (i % 3 === 0) {
      assert.deepEqual([e.kind, e.filter, e.text, e.bytes], ["log", "log", `line ${i}`, undefined]);
    } else {
      const want = Array.from({ length: i % 10 === 1 ? 20 : i % 9 }, (_, k) => (i + k) & 0xff);
      assert.deepEqual([e.kind, e.filter, e.text, [...e.bytes]], ["rx", i % 2 ? "rxtx" : "ota", undefined, want], `entry ${i}`);
    }
  }
  assert.deepEqual(log.select(new Set(["ota"])), kept.filter((e) => e.filter === "ota").map((e) => e.seq));
  log.at(950).bytes?.fill(1);
  assert.deepEqual(log.at(950), kept[50], "what at() gives is a copy");

  log.clear();
  assert.deepEqual(log.kept(), []);
  assert.deepEqual([log.size, log.total, log.at(999)], [0, 1000, undefined]);
  log.push({ kind: "tx", filter: "tx", label: "→data", bytes: new Uint8Array(0) });
  assert.deepEqual([log.size, log.at(1000).bytes.length, log.at(1000).time instanceof Date], [1, 0, true],
    "an empty payload stays a payload, and an entry without a time gets the time it was pushed");
});

test("stored settings survive damage and chunk sizes are checked", () => {
  assert.deepEqual(parseStored('{"id":"X"}', null), { id: "X" });
  for (const bad of [null, "", "{oops", "null"]) assert.equal(parseStored(bad, "fallback"), "fallback");
  assert.deepEqual(parseChunkSize(" 244 "), { value: 244 });
  for (const bad of ["0", "513", "-1", "12.5", "abc", ""]) assert.ok(parseChunkSize(bad).error, bad);
});

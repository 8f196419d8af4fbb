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

test("ring log keeps the last entries of a fast stream and counts them all", () => {
  const log = new RingLog(100);
  for (let i = 0; i < 1000; i++) log.push(i);
  const kept = log.kept();
  assert.equal(log.total, 1000);
  assert.equal(kept.length, 100);
  assert.equal(kept[0], 900);
  assert.equal(kept[99], 999);
  assert.ok(log.items.length <= 100 + 64, "the store is trimmed as it goes");
  for (let i = 0; i < 150; i++) {
    log.push(i);
    assert.equal(log.size, log.kept().length, "the size is what kept() gives, untrimmed or not");
  }
  log.clear();
  assert.deepEqual(log.kept(), []);
  assert.equal(log.size, 0);
  assert.equal(log.total, 1150);
});

test("stored settings survive damage and chunk sizes are checked", () => {
  assert.deepEqual(parseStored('{"id":"X"}', null), { id: "X" });
  for (const bad of [null, "", "{oops", "null"]) assert.equal(parseStored(bad, "fallback"), "fallback");
  assert.deepEqual(parseChunkSize(" 244 "), { value: 244 });
  for (const bad of ["0", "513", "-1", "12.5", "abc", ""]) assert.ok(parseChunkSize(bad).error, bad);
});

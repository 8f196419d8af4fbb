import { test } from "node:test";
import assert from "node:assert/strict";
import { DeviceList, RingLog, parseChunkSize, parseStored } from "../src/models.js";

test("device list: newest report first, one row per id, bad reports ignored, bounded", () => {
  const list = new DeviceList(3);
  assert.equal(list.add({ id: "A", name: "PV_K4_1", rssi: -50 }), true);
  list.add({ id: "B", name: "" });
  list.add({ id: "A", name: "PV_K4_1b", rssi: "strong" });
  assert.equal(list.add({ name: "no id" }), false);
  assert.equal(list.add({ id: 7 }), false);
  assert.deepEqual(list.sorted().map((d) => [d.id, d.name, d.rssi]), [["A", "PV_K4_1b", null], ["B", "PV_K4", null]]);
  list.add({ id: "C" });
  list.add({ id: "D" });
  assert.deepEqual(list.sorted().map((d) => d.id), ["D", "C", "A"], "the longest unseen device goes first");
});

test("ring log keeps the last entries and hands each new one to the view once", () => {
  const log = new RingLog(100);
  for (let i = 0; i < 1000; i++) log.push(i);
  const fresh = log.takeNew();
  assert.equal(fresh.length, 100);
  assert.equal(fresh[0], 900);
  assert.equal(fresh[99], 999);
  assert.deepEqual(log.takeNew(), []);
  log.push(1000);
  assert.deepEqual(log.takeNew(), [1000]);
  assert.equal(log.kept().length, 100);
  assert.ok(log.items.length <= 100 + 64);
  log.clear();
  assert.deepEqual(log.kept(), []);
  assert.deepEqual(log.takeNew(), []);
});

test("stored settings survive damage and chunk sizes are checked", () => {
  assert.deepEqual(parseStored('{"id":"X"}', null), { id: "X" });
  for (const bad of [null, "", "{oops", "null"]) assert.equal(parseStored(bad, "fallback"), "fallback");
  assert.deepEqual(parseChunkSize(" 244 "), { value: 244 });
  for (const bad of ["0", "513", "-1", "12.5", "abc", ""]) assert.ok(parseChunkSize(bad).error, bad);
});

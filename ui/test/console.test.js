import { test } from "node:test";
import assert from "node:assert/strict";
import { ConsoleLog, RingLog } from "../src/models.js";
import { countText, listEnd, parseFilters, sendInput } from "../src/consoleView.js";
import { ConsoleSearch, searchTerms } from "../src/consoleSearch.js";
import { setLanguage } from "../src/i18n.js";

const rx = (n) => ({ kind: "rx", filter: "rxtx", label: "data", bytes: Uint8Array.of(n & 255, n >> 8) });
const link = (text) => ({ kind: "link", filter: "log", label: "link", text });
const sent = (text) => ({ kind: "tx", filter: "tx", label: "→data", bytes: Uint8Array.of(1), text, state: "pending" });
const labelOf = (log, ref) => { const e = log.at(ref); return e.text ?? `rx${e.bytes[0] + e.bytes[1] * 256}`; };

test("console log: bulk traffic never pushes link and sent lines out, and lines come back in arrival order", () => {
  const log = new ConsoleLog(100, 8);
  log.push(link("connected"));
  const write = log.push(sent("before"));
  for (let n = 0; n < 1000; n++) log.push(rx(n));  // an upload's echo, ten times what a ring keeps
  log.push(link("lost"));
  assert.deepEqual([log.total, log.size, log.shown()], [1003, 103, 103]);
  const all = log.slice(0, log.shown()).map((ref) => labelOf(log, ref));
  assert.deepEqual(all.slice(0, 4), ["connected", "before", "rx900", "rx901"]);
  assert.deepEqual(all.slice(-2), ["rx999", "lost"]);
  // Any window of the view is the same as that part of the whole.
  for (const k of [0, 1, 2, 50, 101, 102]) assert.deepEqual(log.slice(k, 3).map((r) => labelOf(log, r)), all.slice(k, k + 3), `from ${k}`);
  assert.equal(log.indexOf(write), 1);
  assert.ok(log.update(write, { text: "accepted", state: "ok" }));
  assert.deepEqual([log.at(write).text, log.at(write).state], ["accepted", "ok"]);
  assert.deepEqual(log.kept().map((e) => e.text ?? "rx").filter((t) => t !== "rx"), ["connected", "accepted", "lost"]);
});

test("console log: filters, a pause's bound and clearing", () => {
  const log = new ConsoleLog(1000, 8);
  for (let n = 0; n < 10; n++) {
    log.push(rx(n));
    if (n % 3 === 0) log.push(link(`l${n}`));
  }
  log.filter(new Set(["log"]));
  assert.deepEqual(log.slice(0, 100).map((r) => labelOf(log, r)), ["l0", "l3", "l6", "l9"]);
  const at = log.latest;
  log.push(link("later"));
  log.push(rx(99));
  assert.deepEqual([log.shown(at), log.shown()], [4, 5], "a paused view counts only what came before the pause");
  assert.equal(log.indexOf(log.push(rx(100))), -1, "a filtered-out line has no place in the view");
  log.filter(null);
  assert.equal(log.shown(), 17);
  log.clear();
  assert.deepEqual([log.shown(), log.size, log.total], [0, 0, 17]);
});

test("the count says what the filters show, and searches read hex as bytes", () => {
  setLanguage("en");
  assert.equal(countText(1, 1), "1 line");
  assert.equal(countText(32, 32), "32 lines");
  assert.equal(countText(13, 32), "13 of 32 lines");
  assert.equal(countText(2000, 100000), "2,000 of 100,000 lines");
  setLanguage("zh");
  assert.equal(countText(13, 32), "13 / 32 条");
  const cases = [["4e44", "4E 44"], ["0x4E 0x44", "4E 44"], ["4e:44", "4E 44"], ["4e4", null], ["END", null], ["  ", undefined]];
  for (const [query, hex] of cases) {
    const terms = searchTerms(query);
    if (hex === undefined) assert.equal(terms, null, query);
    else assert.equal(terms.hex, hex, query);
  }
});

test("ring log grows as entries come and keeps every one in place across growing, clearing and wrapping", () => {
  const log = new RingLog(1000, 4);
  const entry = (n) => ({ kind: "rx", filter: "rxtx", label: "d", bytes: Uint8Array.of(n & 255, n >> 8, 7, 9, 11).subarray(0, 2 + (n % 4)) });
  for (let n = 0; n < 300; n++) log.push(entry(n), n);
  log.clear();
  for (let n = 300; n < 2500; n++) log.push(entry(n), n);
  assert.equal(log.room, 1000);
  assert.equal(log.size, 1000);
  for (let n = 1500; n < 2500; n++) {
    const e = log.at(n);
    assert.deepEqual([e.time.getTime(), [...e.bytes]], [n, [...entry(n).bytes]], `entry ${n}`);
  }
});

test("a search keeps its matches as lines come and go, and steps through them both ways", () => {
  const log = new ConsoleLog(10, 8);
  const search = new ConsoleSearch();
  search.setQuery("4E44");
  const nd = () => ({ kind: "rx", filter: "rxtx", label: "data", bytes: Uint8Array.of(0x4e, 0x44) });
  const first = log.push(nd());
  log.push(link("4e44 in a text is a match too"));
  assert.equal(search.matches(log).length, 2);
  for (let n = 0; n < 5; n++) log.push(rx(n));
  const last = log.push(nd());
  assert.deepEqual(search.matches(log).slice(-1), [last], "a line that came later is found without searching again");
  assert.equal(search.step(log, -1), last, "backwards from nothing starts at the newest");
  assert.equal(search.step(log, 1), first, "and wraps");
  for (let n = 0; n < 10; n++) log.push(rx(n));
  assert.deepEqual(search.matches(log), search.matches(log).filter((ref) => log.has(ref)));
  assert.ok(!search.matches(log).includes(first), "a line pushed out is no match any more");
  search.setQuery("");
  assert.deepEqual([search.matches(log), search.step(log, 1)], [[], undefined]);
});

test("the send field: nothing typed is no mistake, a mistake says what is wrong, good input gives its bytes", () => {
  const cases = [
    ["hex", "", "empty"], ["hex", "   ", "empty"], ["base64", " \n", "empty"], ["text", "", "empty"],
    ["hex", "4G", "error"], ["hex", "0x", "error"], ["hex", "abc", "error"], ["base64", "AQ=", "error"],
    ["hex", "01:ab", [1, 0xab]], ["text", " ", [0x20]], ["base64", "AQKr/w==", [1, 2, 0xab, 0xff]],
  ];
  for (const [format, text, want] of cases) {
    const r = sendInput(format, text);
    const got = r.empty ? "empty" : r.error ? "error" : [...r.bytes];
    assert.deepEqual(got, want, `${format} ${JSON.stringify(text)}`);
    if (r.error) assert.ok(r.en, "a mistake has its English words");
  }
});

test("stored console filters: the kinds that are on; anything else keeps them all on", () => {
  assert.deepEqual([...parseFilters("rxtx,tx")], ["rxtx", "tx"]);
  assert.deepEqual([...parseFilters("")], []);
  for (const bad of [null, "rxtx,", "data", "rxtx;tx", "RXTX"]) assert.equal(parseFilters(bad), null, String(bad));
});

test("followed at the bottom, the list moves a line at a time for single lines and in jumps for a stream", () => {
  // [case, end, count, rows in sight, pinned, lines in the last second, expected end]
  const cases = [
    ["a line now and then moves the list by one", 100, 101, 26, true, 1, 101],
    ["a stream leaves half a view of blank rows below the newest line", 100, 105, 26, true, 20, 118],
    ["a slower stream leaves room for a second of it", 100, 105, 26, true, 6, 110],
    ["lines written into the blank rows move nothing", 118, 110, 26, true, 20, 118],
    ["the blank rows used up, the next jump", 118, 119, 26, true, 20, 132],
    ["fewer lines than rows in sight: no blank rows", 0, 10, 26, true, 20, 10],
    ["a view that shrank below its blank rows jumps again", 118, 105, 10, true, 20, 110],
    ["filters that hide most lines drop the blank rows", 5000, 300, 26, true, -4700, 300],
    ["scrolled away, the blank rows stay", 118, 110, 26, false, 20, 118],
    ["scrolled away, lines past the blank rows lengthen the list", 118, 121, 26, false, 20, 121],
  ];
  for (const [name, end, count, rows, pinned, lastSecond, expected] of cases) {
    assert.equal(listEnd(end, count, rows, pinned, lastSecond), expected, name);
  }
});

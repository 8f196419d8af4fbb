import { test } from "node:test";
import assert from "node:assert/strict";
import {
  base64ToBytes, bytesToBase64, bytesToHex, bytesToPrintable, batteryPercent, parsePayload, signalBars,
} from "../src/codec.js";

test("base64 round-trips every byte value and a file larger than one encoding slice", () => {
  const bytes = new Uint8Array(100000).map((_, i) => (i * 7919) & 255);
  const text = bytesToBase64(bytes);
  assert.equal(text, Buffer.from(bytes).toString("base64"));
  assert.deepEqual(base64ToBytes(text), bytes);
  assert.deepEqual(base64ToBytes(""), new Uint8Array(0));
});

test("base64 from the native side is taken strictly", () => {
  for (const bad of ["AQI=\n", "AQ I=", "AQI", "A===", "AQ==AQ==", "AQ-_", null, undefined, 42]) {
    assert.equal(base64ToBytes(bad), null, `accepted ${JSON.stringify(bad)}`);
  }
});

test("console input is parsed in each format, with a reason for what is refused", () => {
  const cases = [
    ["hex", "01 ab FF", [1, 0xab, 0xff]],
    ["hex", "0x01,0xAB:ff", [1, 0xab, 0xff]],
    ["hex", "01AB", [1, 0xab]],
    ["hex", "1AB", "偶数"],
    ["hex", "zz", "不是十六进制"],
    ["hex", "  ", "没有"],
    ["text", "K4 你好", [...Buffer.from("K4 你好")]],
    ["text", "", "没有"],
    ["base64", "AQKr/w==", [1, 2, 0xab, 0xff]],
    ["base64", "AQKr\n/w==", [1, 2, 0xab, 0xff]],
    ["base64", "AQKr/w=", "Base64"],
  ];
  for (const [format, input, want] of cases) {
    const r = parsePayload(format, input);
    if (typeof want === "string") assert.match(r.error ?? "", new RegExp(want), `${format} ${input}`);
    else assert.deepEqual([...r.bytes], want, `${format} ${input}`);
  }
});

test("notifications are shown as hex and printable text, long ones cut", () => {
  const bytes = Uint8Array.from([0x48, 0x69, 0x00, 0x0a, 0xe4, 0xbd, 0xa0]);
  assert.equal(bytesToHex(bytes), "48 69 00 0A E4 BD A0");
  assert.equal(bytesToPrintable(bytes), "Hi··你");
  assert.equal(bytesToHex(new Uint8Array(5), 2), "00 00 …(+3)");
  assert.equal(bytesToHex(new Uint8Array(0)), "");
});

test("battery level is one percentage byte; out-of-range values are not a level", () => {
  assert.equal(batteryPercent(Uint8Array.from([87])), 87);
  assert.equal(batteryPercent(Uint8Array.from([100, 9])), 100);
  assert.equal(batteryPercent(Uint8Array.from([101])), null);
  assert.equal(batteryPercent(new Uint8Array(0)), null);
  assert.equal(batteryPercent(null), null);
});

test("signal bars follow the strength and are absent without one", () => {
  assert.deepEqual([-40, -60, -65, -75, -85, -95, undefined, NaN].map(signalBars), [4, 4, 3, 2, 1, 0, null, null]);
});

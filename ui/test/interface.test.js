import { test } from "node:test";
import assert from "node:assert/strict";
import { formatDuration, secondsRemaining } from "../src/models.js";
import { describeFit, fitOf } from "../src/fit.js";
import { chooseLanguage, glossFor, nativeText, setLanguage, tr } from "../src/i18n.js";
import { nextZoom } from "../src/zoom.js";

test("time remaining follows the pace so far and says nothing without one", () => {
  const cases = [
    [[50, 100, 10000], 10],
    [[1, 3, 1000], 2],
    [[10, 100, 499], null, "under half a second is no pace"],
    [[0, 100, 5000], null, "nothing sent yet"],
    [[100, 100, 5000], null, "nothing left"],
    [[5, 0, 5000], null, "no total"],
  ];
  for (const [args, want, why] of cases) assert.equal(secondsRemaining(...args), want, why ?? String(args));
  assert.deepEqual([0, 42, 185, 3720].map(formatDuration), ["0 s", "42 s", "3 min 05 s", "1 h 02 min"]);
  assert.equal(formatDuration(null), "");
});

test("the fit of a picture on the wallpaper is told in sizes", () => {
  const zh = (a) => a;
  const cases = [
    [480, 224, "480 × 224 → 240 × 112，没有裁切"],
    [1920, 1080, "1920 × 1080 → 240 × 135，上下共裁去 23 px"],
    [100, 100, "100 × 100 → 240 × 240，上下共裁去 128 px"],
    [4000, 500, "4000 × 500 → 896 × 112，左右共裁去 656 px"],
  ];
  for (const [w, h, want] of cases) assert.equal(describeFit(fitOf(w, h), zh), want);
  for (const odd of [[0, 10], [-1, 5], [1.5, 2], [undefined, 3], ["240", "112"]]) assert.equal(fitOf(...odd), null, String(odd));
  assert.match(describeFit(null, zh), /240 × 112/);
});

test("the language follows the locale, Chinese for zh and English for the rest, a stored choice first", () => {
  const cases = [
    [["zh-CN", "en"], null, "zh"], [["zh_TW"], null, "zh"], [["zh"], null, "zh"], [["en-US", "zh-CN"], null, "en"],
    [["de-DE"], null, "en"], [[], null, "en"], [["C", "zh-CN"], null, "zh"], [["zhx"], null, "en"],
    [["zh-CN"], "en", "en"], [["en-US"], "zh", "zh"], [["en-US"], "fr", "en"],
  ];
  for (const [langs, stored, want] of cases) assert.equal(chooseLanguage(langs, stored), want, `${langs} ${stored}`);
});

test("native messages keep their Chinese and gain an English gloss when known", () => {
  assert.equal(glossFor("蓝牙未开启，请先打开系统蓝牙", "BLE_OFF"), "Bluetooth is off; turn it on first");
  assert.equal(glossFor("something new", "IMG_DECODE"), "the picture could not be decoded", "a known code glosses an unknown text");
  assert.equal(glossFor("连接失败: Input/output error"), "connection failed: Input/output error");
  assert.equal(glossFor("未知的消息"), "");
  setLanguage("en");
  try {
    assert.equal(nativeText("连接超时 (10s)，请确认 K4 已唤醒"), "连接超时 (10s)，请确认 K4 已唤醒 (connection timed out (10 s); make sure the K4 is awake)");
    assert.equal(nativeText("未知的消息"), "未知的消息");
    assert.equal(tr("连接", "Connect"), "Connect");
  } finally {
    setLanguage("zh");
  }
  assert.equal(nativeText("蓝牙不可用", "BLE_ERR"), "蓝牙不可用", "Chinese shows the message as it came");
});

test("zoom steps up and down within its bounds and 0 resets it", () => {
  assert.deepEqual([nextZoom(1, 1), nextZoom(1, -1), nextZoom(1.5, 0), nextZoom(2, 1), nextZoom(0.75, -1), nextZoom(1.07, 1)],
    [1.15, 0.85, 1, 2, 0.75, 1.15]);
});

import { test } from "node:test";
import assert from "node:assert/strict";
import { dragged, fittingLine, parseFrames, rememberFrame, turned, withFit, zoomed, kRememberedPictures } from "../src/framing.js";

const en = (zh, e) => e;
const photo = { width: 6000, height: 4000, maxZoom: 8, fitZoomLevel: 0.7, fitZoomTurned: 0.3 };
const frame = { turns: 0, zoom: 1, centreX: 3000, centreY: 2000, fit: false, bar: "#ffffff" };

test("the fitting line groups thousands and names the zoom", () => {
  assert.equal(fittingLine(photo, { width: 2400, height: 1120 }, 2.5, en), "2,400 × 1,120 of 6,000 × 4,000 shown, 2.5× zoom");
  assert.equal(fittingLine(photo, { width: 6000, height: 2800 }, 1, en), "6,000 × 2,800 of 6,000 × 4,000 shown, 1× zoom");
});

test("drags follow the pointer at the zoom's scale; zooms and turns stay within the limits", () => {
  // At zoom 1 one wallpaper pixel is 25 picture pixels (240 / 6000); at zoom 2, 12.5.
  assert.deepEqual(dragged(photo, { ...frame, zoom: 2 }, 10, -4), { ...frame, zoom: 2, centreX: 2875, centreY: 2050 });
  assert.equal(dragged(photo, frame, 1e6, 0).centreX, 0, "never outside the picture");
  assert.equal(zoomed(photo, frame, 100).zoom, 8);
  assert.equal(zoomed(photo, frame, 0.5).zoom, 1, "filling never goes below 1");
  assert.equal(zoomed(photo, withFit(photo, frame, true), 0.01).zoom, 0.7);
  // A quarter turn keeps the same point of the picture in the middle: (3000, 2000) of the 6000 x
  // 4000 picture is (2000, 3000) of the 4000 x 6000 one; turning back returns to it.
  const quarter = turned(photo, frame, 1);
  assert.deepEqual([quarter.turns, quarter.centreX, quarter.centreY], [1, 2000, 3000]);
  const back = turned(photo, quarter, -1);
  assert.deepEqual([back.turns, back.centreX, back.centreY], [0, 3000, 2000]);
  assert.equal(turned(photo, { ...withFit(photo, frame, true) }, 1).zoom, 0.7, "a fitted zoom is kept where the turn allows it");
});

test("remembered frames: newest first, one per picture, a few pictures, odd entries dropped", () => {
  let list = [];
  for (let i = 0; i < kRememberedPictures + 3; i++) list = rememberFrame(list, `p${i}`, frame);
  list = rememberFrame(list, "p5", { ...frame, zoom: 3 });
  assert.equal(list.length, kRememberedPictures);
  assert.deepEqual(list.slice(0, 2).map((e) => e.key), ["p5", `p${kRememberedPictures + 2}`]);
  assert.equal(list.filter((e) => e.key === "p5").length, 1);
  assert.deepEqual(parseFrames(JSON.stringify(list)), list);
  assert.deepEqual(parseFrames("not json"), []);
  assert.deepEqual(parseFrames(JSON.stringify([{ key: "x", frame: { ...frame, turns: 5 } }, { key: "y", frame: { ...frame, bar: "red" } }])), []);
});

// The page's side of framing a wallpaper: the frame it asks the native side to draw, how a drag or
// a zoom changes it, what the fitting line says, and the frames remembered for the last pictures.
// The native side checks every frame again and applies the drag limits; the page only has to ask
// for something sensible and show what comes back.

import { kWallHeight as kHeight, kWallWidth as kWidth } from "./fit.js";

const kMaxDecode = 1024;
export const kFramesKey = "k4sync.wallpaper.frames";
export const kRememberedPictures = 8;
export const kZoomStep = 1.25;

/** The turned picture's size and how many wallpaper pixels one of its pixels covers at zoom 1. */
export function turnedFill(width, height, turns) {
  const across = turns % 2 !== 0;
  const w = across ? height : width, hgt = across ? width : height;
  const reduce = Math.min(1, kMaxDecode / Math.max(w, hgt));
  const rw = Math.max(1, Math.round(w * reduce)), rh = Math.max(1, Math.round(hgt * reduce));
  const scale = Math.max(kWidth / rw, kHeight / rh);
  return { width: w, height: hgt, perPixel: (scale * rw) / w };
}

/** The frame a picture opens with. */
export function defaultFrame(width, height) {
  return { turns: 0, zoom: 1, centreX: width / 2, centreY: height / 2, fit: false, bar: "#ffffff" };
}

export function minZoom(picture, frame) {
  if (!frame.fit) return 1;
  return frame.turns % 2 ? picture.fitZoomTurned : picture.fitZoomLevel;
}

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

/** The frame moved by dx, dy wallpaper pixels (the picture follows the pointer). */
export function dragged(picture, frame, dx, dy) {
  const t = turnedFill(picture.width, picture.height, frame.turns);
  const per = t.perPixel * frame.zoom;
  return { ...frame, centreX: clamp(frame.centreX - dx / per, 0, t.width), centreY: clamp(frame.centreY - dy / per, 0, t.height) };
}

/** The frame zoomed by `factor`, within the picture's limits. */
export function zoomed(picture, frame, factor) {
  return { ...frame, zoom: clamp(frame.zoom * factor, minZoom(picture, frame), picture.maxZoom) };
}

/** Turned by a quarter clockwise (1) or anticlockwise (-1): the same point stays in the middle. */
export function turned(picture, frame, direction) {
  const turns = (frame.turns + (direction > 0 ? 1 : 3)) % 4;
  const t = turnedFill(picture.width, picture.height, frame.turns);
  const cx = direction > 0 ? t.height - frame.centreY : frame.centreY;
  const cy = direction > 0 ? frame.centreX : t.width - frame.centreX;
  const next = { ...frame, turns, centreX: cx, centreY: cy };
  return { ...next, zoom: clamp(next.zoom, minZoom(picture, next), picture.maxZoom) };
}

/** Filling (today's rule) or fitting the whole picture with bars. */
export function withFit(picture, frame, fit) {
  const next = { ...frame, fit };
  const t = turnedFill(picture.width, picture.height, frame.turns);
  return { ...next, zoom: fit ? minZoom(picture, next) : 1, centreX: t.width / 2, centreY: t.height / 2 };
}

export function isDefault(picture, frame) {
  const d = defaultFrame(picture.width, picture.height);
  return frame.turns === 0 && !frame.fit && frame.zoom === 1 && frame.centreX === d.centreX && frame.centreY === d.centreY;
}

/** "2,400 × 1,120 of 6,000 × 4,000 shown, 2.5× zoom" (or its Chinese). */
export function fittingLine(picture, shown, zoom, tr) {
  const n = (v) => Math.round(v).toLocaleString("en");
  const z = `${(Math.round(zoom * 100) / 100).toLocaleString("en")}×`;
  const part = `${n(shown.width)} × ${n(shown.height)}`, whole = `${n(picture.width)} × ${n(picture.height)}`;
  return tr(`显示 ${whole} 中的 ${part}，${z} 缩放`, `${part} of ${whole} shown, ${z} zoom`);
}

/** Which picture a remembered frame belongs to: its name, size and length in bytes. */
export function pictureKey(picture) {
  return `${picture.name}|${picture.width}x${picture.height}|${picture.fileBytes}`;
}

/** The remembered frames (newest first) from their stored text; anything odd is dropped. */
export function parseFrames(text) {
  let list;
  try {
    list = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(list)) return [];
  return list.filter((e) => e && typeof e.key === "string" && e.frame && typeof e.frame === "object"
    && [e.frame.zoom, e.frame.centreX, e.frame.centreY].every(Number.isFinite)
    && [0, 1, 2, 3].includes(e.frame.turns) && typeof e.frame.fit === "boolean"
    && /^#[0-9a-f]{6}$/i.test(e.frame.bar)).slice(0, kRememberedPictures);
}

/** The list with `frame` as the picture's latest, the oldest beyond the limit let go. */
export function rememberFrame(list, key, frame) {
  return [{ key, frame }, ...list.filter((e) => e.key !== key)].slice(0, kRememberedPictures);
}

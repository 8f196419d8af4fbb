// How a picture lands on the K4's 240 x 112 wallpaper: reduced to at most 1024 pixels a side,
// scaled so that it covers the whole wallpaper, centred, and the overflow cut off equally on both
// sides. This mirrors the conversion, so the page can tell the user what happened to the picture.

export const kWallWidth = 240;
export const kWallHeight = 112;
const kMaxDecode = 1024;

/** The fit of a `width` x `height` picture, or null for a size that is not one. */
export function fitOf(width, height) {
  if (!(Number.isInteger(width) && Number.isInteger(height) && width > 0 && height > 0)) return null;
  const reduce = Math.min(1, kMaxDecode / Math.max(width, height));
  const w = Math.max(1, Math.round(width * reduce));
  const hgt = Math.max(1, Math.round(height * reduce));
  const scale = Math.max(kWallWidth / w, kWallHeight / hgt);
  const scaledWidth = Math.round(w * scale);
  const scaledHeight = Math.round(hgt * scale);
  return {
    width, height, scaledWidth, scaledHeight,
    cutX: Math.max(0, scaledWidth - kWallWidth), // in wallpaper pixels, half on each side
    cutY: Math.max(0, scaledHeight - kWallHeight),
  };
}

/** The fit in words, e.g. "1920 × 1080 → 240 × 135, 23 px cut from top and bottom". */
export function describeFit(fit, tr) {
  if (!fit) return tr("按比例缩放到刚好盖满 240 × 112，居中，多出的部分两边平均裁去", "scaled to just cover 240 × 112, centred, the overflow cut equally from both sides");
  const head = `${fit.width} × ${fit.height} → ${fit.scaledWidth} × ${fit.scaledHeight}`;
  if (fit.cutX > 0) return tr(`${head}，左右共裁去 ${fit.cutX} px`, `${head}, ${fit.cutX} px cut from left and right`);
  if (fit.cutY > 0) return tr(`${head}，上下共裁去 ${fit.cutY} px`, `${head}, ${fit.cutY} px cut from top and bottom`);
  return tr(`${head}，没有裁切`, `${head}, nothing cut`);
}

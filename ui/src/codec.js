// Byte helpers for what crosses the native boundary: payloads travel as standard base64 text, the
// console shows and accepts hex, UTF-8 text and base64.

const kBase64Strict = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;
const kSlice = 0x8000;

/** Decodes standard base64 (the alphabet, "=" padding, no other characters); null when it is not that. */
export function base64ToBytes(text) {
  if (typeof text !== "string" || !kBase64Strict.test(text)) return null;
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** Encodes bytes as standard base64 without line breaks. */
export function bytesToBase64(bytes) {
  let binary = "";
  // String.fromCharCode takes its bytes as arguments: slice so that a large file stays below the
  // engine's argument limit.
  for (let i = 0; i < bytes.length; i += kSlice) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + kSlice));
  }
  return btoa(binary);
}

const kHexDigits = "0123456789ABCDEF";

/** "01 AB FF"; at most `limit` bytes, the rest counted. */
export function bytesToHex(bytes, limit = Infinity) {
  const n = Math.min(bytes.length, limit);
  const parts = new Array(n);
  for (let i = 0; i < n; i++) parts[i] = kHexDigits[bytes[i] >> 4] + kHexDigits[bytes[i] & 15];
  let out = parts.join(" ");
  if (n < bytes.length) out += ` …(+${bytes.length - n})`;
  return out;
}

/**
 * Parses hex typed by a person: "01 ab", "0x01,0xAB", "01:AB" and "01AB" all give the same bytes.
 * Returns { bytes } or { error } with the reason in words.
 */
export function parseHex(text) {
  const cleaned = String(text).replace(/(^|[\s,:;\-])0x/gi, "$1").replace(/[\s,:;\-]/g, "");
  if (cleaned.length === 0) return { error: "没有要发送的字节", en: "nothing to send" };
  const bad = cleaned.match(/[^0-9a-fA-F]/);
  if (bad) return { error: `“${bad[0]}” 不是十六进制数字`, en: `"${bad[0]}" is not a hex digit` };
  if (cleaned.length % 2 !== 0) return { error: "十六进制数字个数必须是偶数（每字节两位）", en: "an even number of hex digits is needed (two per byte)" };
  const bytes = new Uint8Array(cleaned.length / 2);
  for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(cleaned.substr(i * 2, 2), 16);
  return { bytes };
}

/** Parses base64 typed by a person: blanks and line breaks are dropped, the rest must be strict. */
export function parseBase64(text) {
  const cleaned = String(text).replace(/\s+/g, "");
  if (cleaned.length === 0) return { error: "没有要发送的字节", en: "nothing to send" };
  const bytes = base64ToBytes(cleaned);
  return bytes ? { bytes } : { error: "不是有效的 Base64 文本", en: "not valid Base64 text" };
}

const encoder = new TextEncoder();
const decoder = new TextDecoder("utf-8", { fatal: false });

export function parseText(text) {
  const bytes = encoder.encode(String(text));
  return bytes.length ? { bytes } : { error: "没有要发送的文字", en: "no text to send" };
}

/** Parses console input in one of the three formats: "hex", "text" or "base64". */
export function parsePayload(format, text) {
  if (format === "hex") return parseHex(text);
  if (format === "base64") return parseBase64(text);
  return parseText(text);
}

/** The bytes as readable text: UTF-8 with control characters shown as "·". */
export function bytesToPrintable(bytes, limit = 256) {
  const n = Math.min(bytes.length, limit);
  let out = decoder.decode(bytes.subarray(0, n)).replace(/[\u0000-\u001f\u007f-\u009f\ufffd]/g, "·");
  if (n < bytes.length) out += "…";
  return out;
}

/** Battery Level: one byte holding a percentage; anything else is not a level. */
export function batteryPercent(bytes) {
  if (!bytes || bytes.length < 1) return null;
  const v = bytes[0];
  return v <= 100 ? v : null;
}

/** Signal bars 0..4 from an RSSI in dBm; null when the scan gave no strength. */
export function signalBars(rssi) {
  if (typeof rssi !== "number" || !Number.isFinite(rssi)) return null;
  if (rssi >= -60) return 4;
  if (rssi >= -70) return 3;
  if (rssi >= -80) return 2;
  if (rssi >= -90) return 1;
  return 0;
}

export function formatBytes(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(2)} MB`;
}

export function formatTime(date) {
  const p = (v, w = 2) => String(v).padStart(w, "0");
  return `${p(date.getHours())}:${p(date.getMinutes())}:${p(date.getSeconds())}.${p(date.getMilliseconds(), 3)}`;
}

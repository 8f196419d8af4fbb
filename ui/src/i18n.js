// The interface speaks Chinese to Chinese locales and English to every other. Texts sit beside
// each other where they are used (`tr("连接", "Connect")`), so a view reads as one piece. Messages
// from the native side are Chinese whatever the locale; in English they are shown as they come
// with an English gloss when their code or text is in the native side's catalogue.

import { kNativeCodes, kNativeMessages } from "./nativeMessages.js";

export const kLanguageKey = "k4sync.language";

let current = "zh";

/** "zh" for a Chinese language tag first in the list, "en" for anything else; `stored` wins. */
export function chooseLanguage(languages, stored) {
  if (stored === "zh" || stored === "en") return stored;
  const first = (Array.isArray(languages) ? languages : []).find((l) => typeof l === "string" && l && l !== "C");
  return first && /^zh([-_]|$)/i.test(first) ? "zh" : "en";
}

export function setLanguage(lang) {
  current = lang === "en" ? "en" : "zh";
  if (typeof document !== "undefined" && document.documentElement) {
    document.documentElement.lang = current === "zh" ? "zh-CN" : "en";
  }
}

export function language() {
  return current;
}

/** The text for the current language. */
export function tr(zh, en) {
  return current === "en" ? en : zh;
}

// The English gloss of every text in the native side's catalogue, by its id. A text ending in
// ": " is a prefix: the detail after it is shown as it came.
export const kNativeGloss = Object.freeze({
  BleUnsupported: "this computer has no Bluetooth LE",
  BleUnauthorized: "Bluetooth access is not allowed; allow it in the system settings",
  BleOff: "Bluetooth is off; turn it on first",
  BleUnavailable: "Bluetooth is not available",
  ScanParked: "Bluetooth is starting; the scan begins when it is ready",
  ConnectNotReady: "Bluetooth is not ready; cannot connect",
  ConnectUnknownDevice: "the device is not known to the system; scan for it again",
  ConnectFailed: "connection failed: ",
  ConnectTimeout: "connection timed out (10 s); make sure the K4 is awake",
  NotConnected: "the device is not connected",
  CharacteristicGone: "the characteristic was removed",
  LinkLost: "the device disconnected",
  DaemonGone: "the Bluetooth service stopped",
  AdapterGone: "the Bluetooth adapter was removed",
  DeviceGone: "the device was removed",
  ImageDecode: "the picture could not be decoded",
  ImageContext: "no image buffer could be made",
  HostBadMessage: "the native call was not understood",
  HostNoModule: "no such native module",
  HostNoMethod: "the native module has no such method",
  HostBadArgs: "wrong number or type of arguments",
  HostDropped: "the native call ended without a result",
  HostFailed: "the native method failed",
  PickerTitle: "Open",
  PickerTextFiles: "Text files",
  PickerPictures: "Pictures",
  PickerAllFiles: "All files",
  TextNotText: "not a text file: neither UTF-8 nor GB 18030 text",
  DialogTextsBad: "the dialog texts are not valid",
  SaveTitle: "Save as",
  SaveBadRequest: "what was to be saved is malformed",
  SaveBusy: "a save dialog is already open",
  SaveNotAFile: "the chosen place is not a regular file; nothing was written",
  SaveFailed: "writing the file failed: ",
  FrameStale: "the picture is no longer open; open it again",
  FrameBad: "the frame is not valid: ",
  FrameSaveFailed: "the file could not be written",
  DropUnknown: "the dropped file is not known; drop it again",
  PngSaveTitle: "Save",
  SaveFilterPng: "PNG pictures",
});

const kIdByText = new Map(Object.entries(kNativeMessages).map(([id, text]) => [text, id]));
const kPrefixIds = Object.keys(kNativeMessages).filter((id) => kNativeMessages[id].endsWith(": "));

/** The catalogue id of a native message: by its text, else by a prefix it starts with; "" if none. */
export function nativeMessageId(message) {
  const text = typeof message === "string" ? message.trimStart() : "";
  if (kIdByText.has(text.trimEnd())) return kIdByText.get(text.trimEnd());
  return kPrefixIds.find((id) => text.startsWith(kNativeMessages[id])) ?? "";
}

/** The English gloss of a native message, or "" when neither its text nor its code is known. */
export function glossFor(message, code) {
  const text = typeof message === "string" ? message.trimStart() : "";
  let id = nativeMessageId(text);
  if (!id && typeof code === "string" && Object.hasOwn(kNativeCodes, code)) id = kNativeCodes[code];
  if (!id) return "";
  const gloss = kNativeGloss[id] ?? "";
  const known = kNativeMessages[id];
  return kPrefixIds.includes(id) && text.startsWith(known) ? gloss + text.slice(known.length) : gloss;
}

/** A native message as the user reads it: unchanged in Chinese, with its gloss in English. */
export function nativeText(message, code) {
  const text = typeof message === "string" ? message : String(message);
  if (current !== "en") return text;
  const gloss = glossFor(text, code);
  return gloss ? `${text} (${gloss})` : text;
}

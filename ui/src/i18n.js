// The interface speaks Chinese to Chinese locales and English to every other. Texts sit beside
// each other where they are used (`tr("连接", "Connect")`), so a view reads as one piece. Messages
// from the native side are Chinese whatever the locale; in English they are shown as they come
// with an English gloss when their code or text is known.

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

// Error codes of the native side, and the fixed texts it sends as log lines or reject messages.
const kCodeGloss = {
  BLE_UNSUP: "this computer has no Bluetooth LE",
  BLE_UNAUTH: "Bluetooth access is not allowed; allow it in the system settings",
  BLE_OFF: "Bluetooth is off; turn it on first",
  BLE_ERR: "Bluetooth is not available",
  IMG_DECODE: "the picture could not be decoded",
  IMG_CTX: "no image buffer could be made",
};

const kTextGloss = [
  ["当前设备不支持低功耗蓝牙 (BLE)", kCodeGloss.BLE_UNSUP],
  ["未授予蓝牙权限，请在系统设置中允许访问蓝牙", kCodeGloss.BLE_UNAUTH],
  ["蓝牙未开启，请先打开系统蓝牙", kCodeGloss.BLE_OFF],
  ["蓝牙不可用", kCodeGloss.BLE_ERR],
  ["图片解码失败", kCodeGloss.IMG_DECODE],
  ["无法创建图像上下文", kCodeGloss.IMG_CTX],
  ["蓝牙正在初始化，就绪后自动开始扫描...", "Bluetooth is starting; the scan begins when it is ready"],
  ["蓝牙未就绪，无法连接", "Bluetooth is not ready; cannot connect"],
  ["未找到已缓存设备，请重新扫描绑定", "the device is not known to the system; scan for it again"],
  ["连接超时 (10s)，请确认 K4 已唤醒", "connection timed out (10 s); make sure the K4 is awake"],
  ["设备未连接", "the device is not connected"],
  ["设备已断开连接", "the device disconnected"],
  ["设备已移除", "the device was removed"],
  ["蓝牙适配器已移除", "the Bluetooth adapter was removed"],
  ["蓝牙服务已停止", "the Bluetooth service stopped"],
  ["找不到该原生模块", "no such native module"],
  ["该原生模块没有这个方法", "the native module has no such method"],
  ["参数的数量或类型与该方法不符", "wrong number or type of arguments"],
  ["原生调用的格式无法识别", "the native call was not understood"],
  ["原生调用未返回结果便已结束", "the native call ended without a result"],
  ["原生方法执行失败", "the native method failed"],
  ["不是文本文件：既不是 UTF-8 也不是 GB 18030 文本", "not a text file: neither UTF-8 nor GB 18030 text"],
  ["未知的界面语言", "unknown interface language"],
];
const kPrefixGloss = [["连接失败: ", "connection failed: "]];

/** The English gloss of a native message, or "" when neither its code nor its text is known. */
export function glossFor(message, code) {
  const text = typeof message === "string" ? message.trim() : "";
  for (const [zh, en] of kTextGloss) if (text === zh) return en;
  for (const [zh, en] of kPrefixGloss) if (text.startsWith(zh)) return en + text.slice(zh.length);
  return typeof code === "string" && Object.hasOwn(kCodeGloss, code) ? kCodeGloss[code] : "";
}

/** A native message as the user reads it: unchanged in Chinese, with its gloss in English. */
export function nativeText(message, code) {
  const text = typeof message === "string" ? message : String(message);
  if (current !== "en") return text;
  const gloss = glossFor(text, code);
  return gloss ? `${text} (${gloss})` : text;
}

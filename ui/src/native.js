// The one door to the native side. Every call comes back as { ok, value } or { ok: false, error }
// with a message a person can read, whatever the native side did: rejected, threw, was missing, or
// answered with something unexpected. Nothing here throws.

export const kBleMethods = ["startScan", "stopScan", "connect", "disconnect", "setHighPriority", "writeRxTx", "writeOta"];
export const kPlatformMethods = [
  "storageGet", "storageSet", "readBundledFont", "setKeepScreenOn",
  "pickTextFile", "pickBinaryFile", "pickWallpaperRgba240x112",
];
export const kEvents = ["onScanResult", "onConnectionState", "onNotify", "onLog"];

function nativeModules() {
  const g = globalThis;
  return g.NativeModules && typeof g.NativeModules === "object" ? g.NativeModules : {};
}

export function normalizeError(e) {
  if (e && typeof e === "object") {
    const code = typeof e.code === "string" && e.code ? e.code : "UNKNOWN";
    const message = typeof e.message === "string" && e.message ? e.message : "未知错误";
    return { code, message };
  }
  return { code: "UNKNOWN", message: e === undefined ? "未知错误" : String(e) };
}

async function call(moduleName, method, args) {
  const mod = nativeModules()[moduleName];
  const fn = mod ? mod[method] : undefined;
  if (typeof fn !== "function") {
    return { ok: false, error: { code: "UI_NO_METHOD", message: `原生方法不可用：${moduleName}.${method}` } };
  }
  try {
    return { ok: true, value: await fn.apply(mod, args) };
  } catch (e) {
    return { ok: false, error: normalizeError(e) };
  }
}

export const ble = Object.fromEntries(kBleMethods.map((m) => [m, (...a) => call("PavluneBle", m, a)]));
export const platform = Object.fromEntries(kPlatformMethods.map((m) => [m, (...a) => call("PavlunePlatform", m, a)]));

/**
 * The desktop extension module, K4Desktop: optional conveniences beyond the two modules above. Any
 * method it offers is reached as desktop.call(name, ...args), with the same { ok, value } answer;
 * desktop.has(name) says whether this host offers it, so a feature can hide itself where it does
 * not. Arguments are texts and booleans only: structured input travels as one JSON text.
 */
export const desktop = {
  has(method) {
    const mod = nativeModules().K4Desktop;
    return Boolean(mod) && typeof mod[method] === "function";
  },
  call(method, ...args) {
    return call("K4Desktop", method, args);
  },
};

/** Lists what the page needs and the host does not offer, for a banner instead of silent failure. */
export function missingNative() {
  const mods = nativeModules();
  const missing = [];
  for (const [name, methods] of [["PavluneBle", kBleMethods], ["PavlunePlatform", kPlatformMethods]]) {
    const mod = mods[name];
    for (const m of methods) if (!mod || typeof mod[m] !== "function") missing.push(`${name}.${m}`);
  }
  if (typeof globalThis.NativeEventEmitter !== "function") missing.push("NativeEventEmitter");
  return missing;
}

/**
 * Subscribes to a module's events (the device link's unless `moduleName` says otherwise). A handler that throws on an odd body is caught and
 * reported through onError, so one bad event never stops the next. Returns an unsubscribe function.
 */
export function listen(handlers, onError, moduleName = "PavluneBle") {
  const Emitter = globalThis.NativeEventEmitter;
  const mod = nativeModules()[moduleName];
  if (typeof Emitter !== "function" || !mod) return () => {};
  let subs = [];
  try {
    const emitter = new Emitter(mod);
    subs = Object.entries(handlers).map(([name, fn]) =>
      emitter.addListener(name, (body) => {
        try {
          fn(body && typeof body === "object" ? body : {});
        } catch (e) {
          onError(name, e);
        }
      }));
  } catch (e) {
    onError("listen", e);
  }
  return () => {
    for (const s of subs) {
      try { s && s.remove && s.remove(); } catch { /* already gone with the page */ }
    }
    subs = [];
  };
}

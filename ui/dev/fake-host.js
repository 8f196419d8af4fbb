// A stand-in for the application's script runtime, for looking at the page in a plain web view:
// NativeModules, NativeEventEmitter and AppRegistry with a simulated K4 behind them. `?stress`
// adds a crowd of devices and a fast notification stream.
(function () {
  "use strict";
  const stress = location.search.includes("stress");
  const listeners = {};
  const emit = (name, body) => (listeners[name] || []).slice().forEach((fn) => fn(body));
  const store = {};
  const b64 = (arr) => btoa(String.fromCharCode(...arr));
  let connected = null;
  let scanTimer = null;

  const k4 = { id: "3F2504E0-4F89-51D3-9A0C-0305E82C3301", name: "PV_K4_0A1B" };
  const NativeModules = {
    PavluneBle: {
      async startScan() {
        clearInterval(scanTimer);
        let n = 0;
        scanTimer = setInterval(() => {
          emit("onScanResult", { ...k4, rssi: -48 - (n % 5) });
          emit("onScanResult", { id: "9B1DEB4D-3B7D-5BAD-9BDD-2B0D7B3DCB6D", name: "PV-K4 Dev", rssi: -77 });
          if (stress) for (let i = 0; i < 40; i++) emit("onScanResult", { id: `00000000-0000-5000-8000-${String(n * 40 + i).padStart(12, "0")}`, name: `PV_K4_${i}`, rssi: -60 - (i % 50) });
          n++;
        }, 200);
        return null;
      },
      async stopScan() { clearInterval(scanTimer); return null; },
      async connect(id) {
        await new Promise((r) => setTimeout(r, 600));
        if (id !== k4.id) { emit("onLog", { message: "连接超时 (10s)，请确认 K4 已唤醒" }); return false; }
        connected = id;
        emit("onConnectionState", { connected: true, id, name: k4.name });
        emit("onNotify", { channel: "battery", base64: b64([76]) });
        if (stress) setInterval(() => emit("onNotify", { channel: "rxtx", base64: b64([1, 2, 3, 0x48, 0x69]) }), 1);
        return true;
      },
      async disconnect() { if (connected) emit("onConnectionState", { connected: false, id: connected, name: k4.name }); connected = null; return null; },
      async setHighPriority() { return null; },
      async writeRxTx(data, withResponse) {
        if (!connected) return false;
        await new Promise((r) => setTimeout(r, withResponse ? 5 : 0));
        emit("onNotify", { channel: "rxtx", base64: data });
        return true;
      },
      async writeOta(data) { return !!connected; },
    },
    PavlunePlatform: {
      async storageGet(k) { return k in store ? store[k] : null; },
      async storageSet(k, v) { store[k] = v; return null; },
      async readBundledFont(name) { return name === "demo" ? b64([1, 2, 3, 4]) : null; },
      async setKeepScreenOn() { return null; },
      async pickTextFile() { return { name: "说明.txt", text: "K4 示例文本\n第二行" }; },
      async pickBinaryFile() { return { name: "firmware.bin", base64: b64(new Array(3000).fill(0).map((_, i) => i & 255)) }; },
      async pickWallpaperRgba240x112() {
        const px = new Uint8Array(240 * 112 * 4);
        for (let y = 0; y < 112; y++) for (let x = 0; x < 240; x++) {
          const o = (y * 240 + x) * 4;
          px[o] = x; px[o + 1] = y * 2; px[o + 2] = ((x >> 3) + (y >> 3)) & 1 ? 255 : 60; px[o + 3] = 255;
        }
        let s = "";
        for (let i = 0; i < px.length; i += 0x8000) s += String.fromCharCode.apply(null, px.subarray(i, i + 0x8000));
        return { name: "wallpaper.png", base64Rgba: btoa(s) };
      },
    },
    K4Desktop: {
      async about() { return { version: "dev", gtk: "", session: "" }; },
    },
  };
  class NativeEventEmitter {
    addListener(name, fn) {
      (listeners[name] = listeners[name] || []).push(fn);
      return { remove() { listeners[name] = listeners[name].filter((f) => f !== fn); } };
    }
  }
  window.__fakeEmit = emit;
  const components = {};
  window.NativeModules = NativeModules;
  window.NativeEventEmitter = NativeEventEmitter;
  window.AppRegistry = { registerComponent(name, provider) { components[name] = provider; } };
  document.addEventListener("DOMContentLoaded", () => components.PavluneK4()(document.getElementById("root"), {}));
})();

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
      async setDialogTexts() { return null; },
      async openTextFile() { return { name: "说明.txt", text: "K4 示例文本\n第二行", size: 26, encoding: "UTF-8", lines: 2 }; },
      async radioFacts() {
        return { bus: true, service: true, access: "granted", adapters: 1, powered: true, address: "00:1A:7D:DA:71:13", detail: "" };
      },
      // The save dialog is answered at once: the lines "go" to a path of the stand-in's own.
      async saveConsoleText(json) {
        const { text } = JSON.parse(json);
        window.__fakeSaved = text;
        return { path: "/tmp/k4sync-console.txt", bytes: new TextEncoder().encode(text).length };
      },
      // Framing without a native side: a 1200 x 560 picture of gradients, each frame drawn by
      // sampling it at the frame's placement (nearest pixel, no filter).
      async openWallpaperPicture() { return fakeFraming.open("photo.jpg"); },
      async openDroppedPicture(drop) { return fakeFraming.open(`${drop}.png`); },
      async renderWallpaperFrame(handle, text) { return fakeFraming.render(handle, JSON.parse(text)); },
      async saveWallpaperPng() { return { name: "wallpaper-240x112.png" }; },
      async releaseWallpaperPicture() { return null; },
    },
  };
  const fakeFraming = {
    width: 1200, height: 560,
    pixels(frame) {
      const px = new Uint8Array(240 * 112 * 4);
      const across = frame.turns % 2 === 1;
      const tw = across ? this.height : this.width, th = across ? this.width : this.height;
      const per = frame.zoom * Math.max(240 / tw, 112 / th);
      const bar = [1, 3, 5].map((i) => parseInt(frame.bar.slice(i, i + 2), 16));
      for (let y = 0; y < 112; y++) for (let x = 0; x < 240; x++) {
        const tx = (x + 0.5 - 120) / per + frame.centreX, ty = (y + 0.5 - 56) / per + frame.centreY;
        const [ux, uy] = [[tx, ty], [ty, this.height - tx], [this.width - tx, this.height - ty], [this.width - ty, tx]][frame.turns];
        const o = (y * 240 + x) * 4;
        const inside = tx >= 0 && ty >= 0 && tx < tw && ty < th;
        px[o] = inside ? (ux / 5) & 255 : bar[0]; px[o + 1] = inside ? (uy / 3) & 255 : bar[1];
        px[o + 2] = inside ? ((Math.floor(ux / 40) + Math.floor(uy / 40)) & 1 ? 230 : 40) : bar[2]; px[o + 3] = 255;
      }
      let s = "";
      for (let i = 0; i < px.length; i += 0x8000) s += String.fromCharCode.apply(null, px.subarray(i, i + 0x8000));
      return btoa(s);
    },
    open(name) {
      const frame = { turns: 0, zoom: 1, centreX: 600, centreY: 280, fit: false, bar: "#ffffff" };
      return { handle: "fake-1", name, width: this.width, height: this.height, fileBytes: 1000, base64Rgba: this.pixels(frame),
        frame: JSON.stringify(frame), maxZoom: "8", fitZoomLevel: String(0.2 / 0.2), fitZoomTurned: String(0.2 / 0.4286) };
    },
    render(handle, frame) {
      const shownWidth = Math.min(1200, 240 / (frame.zoom * 0.2)), shownHeight = Math.min(560, 112 / (frame.zoom * 0.2));
      return { base64Rgba: this.pixels(frame), frame: JSON.stringify(frame), shownX: 0, shownY: 0, shownWidth, shownHeight };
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

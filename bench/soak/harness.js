// Installed into the application's page by the soak benchmark. Every native call goes through
// track(), which counts the calls not yet settled; events are counted as they arrive.
(() => {
  if (window.__soak) return;
  const B = NativeModules.PavluneBle;
  const emitter = new NativeEventEmitter(B);
  const s = {pending: 0, calls: 0, notes: 0, found: null, lastState: null, states: 0, failures: []};
  s.track = (label, promise) => {
    s.pending++;
    s.calls++;
    return promise.then(
      (value) => { s.pending--; return value; },
      (error) => { s.pending--; s.failures.push(`${label}: ${error && error.code} ${error && error.message}`); throw error; });
  };
  s.wait = async (test, ms, what) => {
    const end = performance.now() + ms;
    while (!test()) {
      if (performance.now() > end) throw new Error(`timed out waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 5));
    }
  };
  emitter.addListener("onScanResult", (b) => { if (b && b.name === s.wanted) s.found = b; });
  emitter.addListener("onConnectionState", (b) => { s.lastState = b; s.states++; });
  emitter.addListener("onNotify", (b) => { if (b && b.channel === "rxtx") s.notes++; });
  window.__soak = s;
})();

import { test } from "node:test";
import assert from "node:assert/strict";
import { radioProblem, problemText } from "../src/radio.js";
import { Link } from "../src/link.js";

const usable = { bus: true, service: true, access: "granted", adapters: 1, powered: true, address: "00:1A:7D:DA:71:13" };

test("each radio trouble has its own words", () => {
  const cases = [
    [{ ...usable, bus: false, service: false }, "nobus"],
    [{ ...usable, service: false }, "noservice"],
    [{ ...usable, access: "denied", adapters: 0 }, "denied"],
    [{ ...usable, access: "unknown", adapters: 0 }, "noanswer"],
    [{ ...usable, adapters: 0, powered: false }, "noadapter"],
    [{ ...usable, powered: false }, "off"],
    [usable, null],
    [null, null],
    ["odd", null],
  ];
  for (const [facts, kind] of cases) assert.equal(radioProblem(facts)?.kind ?? null, kind, JSON.stringify(facts));
  const words = new Set(cases.filter(([, k]) => k).map(([f]) => problemText(radioProblem(f))));
  assert.equal(words.size, 5 + 1, "no two troubles share their words");
});

// The native side as the link sees it: a scan that parks, and radio facts that the test changes.
function stubNative(ble = {}) {
  const state = { facts: usable, calls: [] };
  const module = (name, answers) => new Proxy({}, {
    get: (_, method) => (method in answers ? async (...args) => { state.calls.push(`${name}.${method}`); return answers[method](...args); } : undefined),
  });
  globalThis.NativeModules = {
    PavluneBle: module("PavluneBle", { startScan: () => null, stopScan: () => null, ...ble }),
    PavlunePlatform: module("PavlunePlatform", { storageGet: () => null }),
    K4Desktop: module("K4Desktop", { radioFacts: () => state.facts }),
  };
  return state;
}

test("a scan waiting for a radio that cannot start says why, and starts again when the radio is back", async () => {
  const native = stubNative();
  const said = [];
  const link = new Link({ report: (t) => said.push(t), status: () => {}, log: () => {} });
  link.radio.pollMs = 5;
  native.facts = { ...usable, service: false };
  await link.toggleScan();
  await link.radio.check();
  await new Promise((r) => setTimeout(r, 20));
  assert.equal(link.scanning, false, "no 'scanning' for good");
  assert.equal(link.scanWanted, true);
  assert.match(link.radioProblem, /bluetoothd/);
  assert.ok(said.some((t) => /bluetoothd/.test(t)));
  native.facts = usable;
  await new Promise((r) => setTimeout(r, 40));
  assert.equal(link.radioProblem, "");
  assert.equal(link.scanning, true, "the scan starts again by itself");
  assert.equal(native.calls.filter((c) => c === "PavluneBle.startScan").length, 2);
  link.radio.stop();
});

test("a link lost because bluetoothd stopped is not blamed on the device", async () => {
  const native = stubNative();
  const link = new Link({ report: () => {}, status: () => {}, log: () => {} });
  link.radio.pollMs = 5;
  link.becomeReady("0A1B2C3D-0000-5000-8000-000000000001", "PV_K4-A");
  native.facts = { ...usable, service: false };
  link.onConnectionState({ connected: false, id: "0A1B2C3D-0000-5000-8000-000000000001", name: "PV_K4-A" });
  await link.radio.check();
  assert.equal(link.phase, "lost");
  assert.match(link.reason, /bluetoothd/);
  link.radio.stop();
  link.stopRetry();
});

test("a lost link is tried again with growing pauses until it is back, and never after the user's disconnect", async (t) => {
  const ID = "0A1B2C3D-0000-5000-8000-000000000002";
  let accept = false;
  const native = stubNative({ connect: () => accept, disconnect: () => null });
  t.mock.timers.enable({ apis: ["setTimeout"] });
  const link = new Link({ report: () => {}, status: () => {}, log: () => {} });
  link.devices.add({ id: ID, name: "PV_K4-B", rssi: -50 });
  link.becomeReady(ID, "PV_K4-B");
  link.onConnectionState({ connected: false, id: ID, name: "PV_K4-B" });
  const settle = async () => { for (let i = 0; i < 10; i++) await Promise.resolve(); };
  const delays = [];
  for (let i = 0; i < 4; i++) {
    delays.push(link.retry.delay);
    t.mock.timers.tick(link.retry.delay);
    await settle();
  }
  assert.deepEqual(delays, [3000, 6000, 12000, 24000]);
  assert.equal(native.calls.filter((c) => c === "PavluneBle.connect").length, 4);
  assert.match(link.retryText, /30 秒后|in 30 s/, "the pauses stop growing at 30 s");
  accept = true;
  t.mock.timers.tick(link.retry.delay);
  await settle();
  assert.equal(link.phase, "ready");
  assert.equal(link.retry, null);
  await link.disconnect();
  link.onConnectionState({ connected: false, id: ID, name: "PV_K4-B" });
  assert.equal(link.phase, "disconnected");
  assert.equal(link.retry, null, "the user's disconnect is not undone");
  link.radio.stop();
});

import { test } from "node:test";
import assert from "node:assert/strict";
import { Link } from "../src/link.js";

// A scripted native side: each method answers from `answers` (a value, an Error to reject with,
// or a function of the arguments), and every call is recorded.
function stubNative(answers) {
  const calls = [];
  const module = (name) => new Proxy({}, {
    get: (_, method) => async (...args) => {
      calls.push([`${name}.${method}`, ...args]);
      const a = answers[`${name}.${method}`];
      const v = typeof a === "function" ? await a(...args) : a;
      if (v instanceof Error) throw v;
      return v === undefined ? null : v;
    },
  });
  globalThis.NativeModules = { PavluneBle: module("PavluneBle"), PavlunePlatform: module("PavlunePlatform") };
  return calls;
}

function makeLink() {
  const said = [];
  const ctx = { report: (t) => said.push(["error", t]), status: (t) => said.push(["status", t]), log: (t) => said.push(["log", t]) };
  return { link: new Link(ctx), said };
}

const ID = "0A1B2C3D-0000-5000-8000-000000000001";

test("a failed connect shows the link's own log line as its reason", async () => {
  stubNative({ "PavluneBle.connect": () => false });
  const { link } = makeLink();
  const pending = link.connect(ID, "PV_K4-A");
  assert.equal(link.phase, "connecting");
  link.onLog("连接超时 (10s)，请确认 K4 已唤醒");
  await pending;
  assert.equal(link.phase, "failed");
  assert.equal(link.reason, "连接超时 (10s)，请确认 K4 已唤醒");
});

test("a ready link is remembered, and the stored device is offered on the next start", async () => {
  const store = {};
  const calls = stubNative({
    "PavluneBle.connect": () => true,
    "PavlunePlatform.storageSet": (k, v) => { store[k] = v; },
    "PavlunePlatform.storageGet": (k) => store[k] ?? null,
  });
  const first = makeLink().link;
  await first.connect(ID, "PV_K4-A");
  first.onConnectionState({ connected: true, id: ID, name: "PV_K4-A" });
  assert.equal(first.phase, "ready");
  await new Promise((r) => setImmediate(r));
  assert.equal(calls.filter((c) => c[0] === "PavlunePlatform.storageSet").length, 1, "stored once for one link");
  const next = makeLink().link;
  await next.loadLastDevice();
  assert.deepEqual(next.lastDevice, { id: ID, name: "PV_K4-A" });
});

test("a damaged stored device is ignored", async () => {
  for (const stored of ["{broken", JSON.stringify({ name: "no id" }), JSON.stringify(42)]) {
    stubNative({ "PavlunePlatform.storageGet": () => stored });
    const { link } = makeLink();
    await link.loadLastDevice();
    assert.equal(link.lastDevice, null, stored);
  }
});

test("link loss and the user's own disconnect read differently; an older device going is ignored", async () => {
  stubNative({ "PavluneBle.connect": () => true });
  const { link, said } = makeLink();
  await link.connect(ID, "PV_K4-A");
  link.onConnectionState({ connected: false, id: "99999999-0000-5000-8000-000000000009", name: "old" });
  assert.equal(link.phase, "ready");
  link.onConnectionState({ connected: false, id: ID, name: "PV_K4-A" });
  assert.equal(link.phase, "lost");
  assert.ok(said.some(([level]) => level === "error"));

  await link.connect(ID, "PV_K4-A");
  await link.disconnect();
  link.onConnectionState({ connected: false, id: ID, name: "PV_K4-A" });
  assert.equal(link.phase, "disconnected");
});

test("a connect overtaken by a disconnect does not come back as ready or failed", async () => {
  let settle;
  stubNative({ "PavluneBle.connect": () => new Promise((r) => { settle = r; }) });
  const { link } = makeLink();
  const pending = link.connect(ID, "PV_K4-A");
  await link.disconnect();
  settle(false);
  await pending;
  assert.equal(link.phase, "disconnected");
});

test("scan rejects are shown with the native message and scanning stays off", async () => {
  const off = Object.assign(new Error("蓝牙未开启，请先打开系统蓝牙"), { code: "BLE_OFF" });
  stubNative({ "PavluneBle.startScan": () => off });
  const { link, said } = makeLink();
  await link.toggleScan();
  assert.equal(link.scanning, false);
  assert.deepEqual(said.at(-1), ["error", "无法扫描：蓝牙未开启，请先打开系统蓝牙"]);
});

test("a missing native module is a message, not an exception", async () => {
  globalThis.NativeModules = {};
  const { link, said } = makeLink();
  await link.toggleScan();
  await link.connect(ID, "x");
  assert.equal(link.phase, "failed");
  assert.match(said[0][1], /原生方法不可用/);
});

const tick = () => new Promise((r) => setImmediate(r));

test("the remembered device is scanned for and connected as soon as it is heard", async () => {
  const calls = stubNative({ "PavluneBle.connect": () => true });
  const { link } = makeLink();
  await link.connectRemembered({ id: ID, name: "PV_K4-A" });
  assert.equal(link.phase, "seeking");
  assert.ok(calls.some((c) => c[0] === "PavluneBle.startScan"), "a scan starts for it");
  link.onScanResult({ id: "11111111-0000-5000-8000-000000000002", name: "PV_K4-B" });
  assert.equal(link.phase, "seeking", "another K4 is not it");
  link.onScanResult({ id: ID.toLowerCase(), name: "PV_K4-A" });
  await tick();
  assert.equal(link.phase, "ready");
  assert.deepEqual(calls.filter((c) => c[0] === "PavluneBle.connect").map((c) => c[1]), [ID.toLowerCase()]);
  assert.ok(calls.some((c) => c[0] === "PavluneBle.stopScan"), "the scan it started stops");
});

test("a device stored under the old ids is found once by its own name, then stored with its lasting id", async () => {
  const NEW = "858FE8A1-BF14-5310-AB82-37F26C5DCF7D";
  const store = { "k4sync.lastDevice": JSON.stringify({ id: ID, name: "PV_K4-A" }) };
  const calls = stubNative({
    "PavluneBle.connect": () => true,
    "PavlunePlatform.storageSet": (k, v) => { store[k] = v; },
    "PavlunePlatform.storageGet": (k) => store[k] ?? null,
  });
  const { link } = makeLink();
  await link.loadLastDevice();
  await link.connectRemembered(link.lastDevice);
  link.onScanResult({ id: "11111111-0000-5000-8000-000000000002", name: "PV_K4-B" });
  assert.equal(link.phase, "seeking", "another name is not it");
  link.onScanResult({ id: NEW, name: "PV_K4-A" });
  await tick();
  assert.equal(link.phase, "ready");
  assert.deepEqual(calls.filter((c) => c[0] === "PavluneBle.connect").map((c) => c[1]), [NEW]);
  const next = makeLink().link;
  await next.loadLastDevice();
  assert.deepEqual(next.lastDevice, { id: NEW, name: "PV_K4-A" }, "stored again, now matched by id alone");
  // A stored device without a name of its own is never matched by the stand-in name.
  store["k4sync.lastDevice"] = JSON.stringify({ id: ID, name: "PV_K4" });
  const unnamed = makeLink().link;
  await unnamed.loadLastDevice();
  assert.equal(unnamed.lastDevice.byName, undefined);
});

test("looking for the remembered device ends in a message after a time, or when cancelled", async () => {
  const calls = stubNative({});
  const { link, said } = makeLink();
  link.seekMs = 20;
  await link.connectRemembered({ id: ID, name: "PV_K4-A" });
  await new Promise((r) => setTimeout(r, 60));
  assert.equal(link.phase, "notfound");
  assert.match(link.reason, /没有找到 PV_K4-A/);
  assert.equal(said.at(-1)[0], "error");
  assert.equal(calls.filter((c) => c[0] === "PavluneBle.stopScan").length, 1);

  link.seekMs = 10000;
  await link.connectRemembered({ id: ID, name: "PV_K4-A" });
  link.cancelSeek();
  assert.equal(link.phase, "idle");
  assert.equal(link.seek, null);
  assert.equal(calls.filter((c) => c[0] === "PavluneBle.stopScan").length, 2);
});

test("a connect the system cannot place turns into looking for the device", async () => {
  let link;
  stubNative({ "PavluneBle.connect": () => { link.onLog("未找到已缓存设备，请重新扫描绑定"); return false; } });
  link = makeLink().link;
  await link.connect(ID, "PV_K4-A");
  assert.equal(link.phase, "seeking");
  link.cancelSeek();
});

test("a ready link stops the scan unless the user asked for it to go on", async () => {
  for (const keep of [false, true]) {
    const calls = stubNative({ "PavluneBle.connect": () => true });
    const { link } = makeLink();
    link.keepScanning = keep;
    await link.toggleScan();
    await link.connect(ID, "PV_K4-A");
    await tick();
    assert.equal(calls.some((c) => c[0] === "PavluneBle.stopScan"), !keep, `keep ${keep}`);
    assert.equal(link.scanning, keep);
  }
});

test("the user's disconnect is told in the console even when the link's event comes first", async () => {
  let link;
  stubNative({
    "PavluneBle.connect": () => true,
    "PavluneBle.disconnect": () => { link.onConnectionState({ connected: false, id: ID, name: "PV_K4-A" }); return null; },
  });
  const made = makeLink();
  link = made.link;
  await link.connect(ID, "PV_K4-A");
  await link.disconnect();
  assert.equal(link.phase, "disconnected");
  assert.deepEqual(made.said.filter(([kind]) => kind === "log").map(([, t]) => t).at(-1), "已断开 PV_K4-A");
});

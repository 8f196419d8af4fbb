// Generated from src/common/Messages.def by ui/tools/native-messages.mjs; edit the catalogue and
// run that script instead of editing this file.

/** Every text the native side can produce, by its catalogue id. */
export const kNativeMessages = Object.freeze({
  BleUnsupported: "当前设备不支持低功耗蓝牙 (BLE)",
  BleUnauthorized: "未授予蓝牙权限，请在系统设置中允许访问蓝牙",
  BleOff: "蓝牙未开启，请先打开系统蓝牙",
  BleUnavailable: "蓝牙不可用",
  ScanParked: "蓝牙正在初始化，就绪后自动开始扫描...",
  ConnectNotReady: "蓝牙未就绪，无法连接",
  ConnectUnknownDevice: "未找到已缓存设备，请重新扫描绑定",
  ConnectFailed: "连接失败: ",
  ConnectTimeout: "连接超时 (10s)，请确认 K4 已唤醒",
  NotConnected: "设备未连接",
  CharacteristicGone: "特征已移除",
  LinkLost: "设备已断开连接",
  DaemonGone: "蓝牙服务已停止",
  AdapterGone: "蓝牙适配器已移除",
  DeviceGone: "设备已移除",
  ImageDecode: "图片解码失败",
  ImageContext: "无法创建图像上下文",
  HostBadMessage: "原生调用的格式无法识别",
  HostNoModule: "找不到该原生模块",
  HostNoMethod: "该原生模块没有这个方法",
  HostBadArgs: "参数的数量或类型与该方法不符",
  HostDropped: "原生调用未返回结果便已结束",
  HostFailed: "原生方法执行失败",
  PickerTitle: "打开",
  PickerTextFiles: "文本文件",
  PickerPictures: "图片",
  PickerAllFiles: "所有文件",
});

/** The id of the text that a reject with this error code carries. */
export const kNativeCodes = Object.freeze({
  BLE_UNSUP: "BleUnsupported",
  BLE_UNAUTH: "BleUnauthorized",
  BLE_OFF: "BleOff",
  BLE_ERR: "BleUnavailable",
  IMG_DECODE: "ImageDecode",
  IMG_CTX: "ImageContext",
  HOST_BAD_MESSAGE: "HostBadMessage",
  HOST_NO_MODULE: "HostNoModule",
  HOST_NO_METHOD: "HostNoMethod",
  HOST_BAD_ARGS: "HostBadArgs",
  HOST_DROPPED: "HostDropped",
  HOST_FAILED: "HostFailed",
});

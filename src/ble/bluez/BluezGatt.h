#pragma once

// The GATT objects of a connected BlueZ device, as the link sees them: a service or a
// characteristic is its UUID and bluetoothd's object path.

#include <optional>
#include <string>
#include <vector>

#include "ble/Central.h"

namespace k4::ble::bluez {

class BluezCharacteristic : public Characteristic {
 public:
  BluezCharacteristic(Uuid uuid, Uuid serviceUuid, std::string path)
      : uuid_(uuid), serviceUuid_(serviceUuid), path_(std::move(path)) {}
  Uuid uuid() const override { return uuid_; }
  const Uuid& serviceUuid() const { return serviceUuid_; }
  /// bluetoothd's object path; it changes when the peer publishes its table again.
  const std::string& path() const { return path_; }
  void setPath(std::string path) { path_ = std::move(path); }
  /// Our StartNotify session is confirmed; values are delivered only then.
  bool notifying = false;
  /// The link asked for notifications: a re-published characteristic is subscribed again.
  bool notifyWanted = false;
  /// bluetoothd removed the object (the peer's table changed) and has not exported it again.
  bool detached = false;
  /// Detached for longer than a re-publication takes: writes fail at once.
  bool vanished = false;

 private:
  Uuid uuid_;
  Uuid serviceUuid_;
  std::string path_;
};

class BluezService : public Service {
 public:
  BluezService(Uuid uuid, std::string path) : uuid_(uuid), path_(std::move(path)) {}
  Uuid uuid() const override { return uuid_; }
  std::optional<std::vector<std::shared_ptr<Characteristic>>> characteristics() const override {
    return characteristics_;
  }
  const std::string& path() const { return path_; }
  void setPath(std::string path) { path_ = std::move(path); }
  void setCharacteristics(std::vector<std::shared_ptr<Characteristic>> c) { characteristics_ = std::move(c); }

 private:
  Uuid uuid_;
  std::string path_;
  std::optional<std::vector<std::shared_ptr<Characteristic>>> characteristics_;
};

}  // namespace k4::ble::bluez

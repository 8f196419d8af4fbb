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
  BluezCharacteristic(Uuid uuid, std::string path) : uuid_(uuid), path_(std::move(path)) {}
  Uuid uuid() const override { return uuid_; }
  const std::string& path() const { return path_; }
  /// Our StartNotify session is confirmed; values are delivered only then.
  bool notifying = false;

 private:
  Uuid uuid_;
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
  void setCharacteristics(std::vector<std::shared_ptr<Characteristic>> c) { characteristics_ = std::move(c); }

 private:
  Uuid uuid_;
  std::string path_;
  std::optional<std::vector<std::shared_ptr<Characteristic>>> characteristics_;
};

}  // namespace k4::ble::bluez

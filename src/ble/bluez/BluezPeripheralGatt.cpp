#include <chrono>

#include "ble/bluez/BluezPeripheral.h"
#include "ble/bluez/BluezSession.h"

// Notifications of BluezPeripheral, and what happens when the peer publishes its GATT table again
// while connected (Service Changed): bluetoothd removes the objects and exports new ones, and the
// link's characteristics follow them by UUID without the link noticing.

namespace k4::ble::bluez {
namespace {

// How long a removed characteristic may stay away before the writes waiting for it fail.
constexpr std::chrono::milliseconds kRepublishGrace{5000};

std::optional<Uuid> uuidAt(const BluezMirror& mirror, const std::string& path, const char* iface) {
  auto text = variantString(mirror.property(path, iface, "UUID"));
  return text ? Uuid::parse(*text) : std::nullopt;
}

}  // namespace

void BluezPeripheral::setNotifyValue(bool enabled, const std::shared_ptr<Characteristic>& characteristic) {
  auto s = session_.lock();
  auto ch = std::dynamic_pointer_cast<BluezCharacteristic>(characteristic);
  if (!s || !ch) return;
  if (phase_ != LinkPhase::Connected) {
    post([ch](PeripheralDelegate& d, Peripheral& p) {
      d.peripheralDidUpdateNotificationState(p, ch, BleError::of(MessageId::NotConnected));
    });
    return;
  }
  ch->notifyWanted = enabled;
  subscribe(ch, enabled, /*report=*/true);
}

void BluezPeripheral::subscribe(const std::shared_ptr<BluezCharacteristic>& ch, bool enabled, bool report) {
  auto s = session_.lock();
  if (!s) return;
  callBluez(s->bus(), s->cancellable(), ch->path(), kCharacteristicIface,
            enabled ? "StartNotify" : "StopNotify", nullptr, kAttCallTimeoutMs,
            [weak = weak_from_this(), ch, enabled, report, epoch = epoch_, path = ch->path()](
                GVariant*, const CallFailure* f) {
              auto self = weak.lock();
              if (!self || self->epoch_ != epoch) return;
              // Our session outlives a disconnection (it belongs to our bus connection), so a
              // second StartNotify after reconnecting is InProgress: we are subscribed already.
              const bool ok = !f || (enabled && f->kind == FailureKind::InProgress) ||
                              (!enabled && f->message == "No notify session started");
              // A reply for an object that has been replaced since says nothing about the new one.
              if (ok && path == ch->path()) ch->notifying = enabled;
              if (!report) return;
              std::optional<BleError> error;
              if (!ok) error = f->toBleError();
              self->post([ch, error](PeripheralDelegate& d, Peripheral& p) {
                d.peripheralDidUpdateNotificationState(p, ch, error);
              });
            });
}

void BluezPeripheral::valueChanged(const std::string& characteristicPath) {
  auto it = characteristics_.find(characteristicPath);
  if (it == characteristics_.end() || !it->second->notifying) return;
  auto s = session_.lock();
  if (!s) return;
  // Each PropertiesChanged is one notification, even when the value repeats: deliver each once.
  auto value = variantBytes(s->mirror()->property(characteristicPath, kCharacteristicIface, "Value"));
  post([ch = it->second, value = std::move(value)](PeripheralDelegate& d, Peripheral& p) {
    d.peripheralDidUpdateValue(p, ch, value, std::nullopt);
  });
}

// ---------------------------------------------------------------- re-published tables

void BluezPeripheral::gattRemoved(const std::string& path) {
  auto it = characteristics_.find(path);
  if (it == characteristics_.end() || phase_ != LinkPhase::Connected) return;
  // bluetoothd ends our notification session with the object; the characteristic waits for its
  // successor, and so do the writes for it.
  it->second->detached = true;
  it->second->notifying = false;
  armDetachedCheck();
}

void BluezPeripheral::republished(const std::string& path) {
  auto s = session_.lock();
  if (!s || !s->mirror() || phase_ != LinkPhase::Connected) return;
  const BluezMirror& mirror = *s->mirror();
  if (auto uuid = uuidAt(mirror, path, kServiceIface); uuid && services_) {
    for (const auto& service : *services_) {
      auto ours = std::static_pointer_cast<BluezService>(service);
      if (ours->uuid() == *uuid && !mirror.properties(ours->path(), kServiceIface)) ours->setPath(path);
    }
    return;
  }
  auto uuid = uuidAt(mirror, path, kCharacteristicIface);
  auto servicePath = variantString(mirror.property(path, kCharacteristicIface, "Service"));
  if (!uuid || !servicePath) return;
  auto serviceUuid = uuidAt(mirror, *servicePath, kServiceIface);
  for (auto it = characteristics_.begin(); it != characteristics_.end(); ++it) {
    auto ch = it->second;
    if (!ch->detached || ch->uuid() != *uuid || (serviceUuid && ch->serviceUuid() != *serviceUuid)) continue;
    characteristics_.erase(it);
    ch->setPath(path);
    ch->detached = false;
    ch->vanished = false;
    characteristics_[path] = ch;
    if (ch->notifyWanted) subscribe(ch, true, /*report=*/false);
    pump(ch);
    return;
  }
}

void BluezPeripheral::armDetachedCheck() {
  auto s = session_.lock();
  if (!s) return;
  detachedTask_.cancel();
  detachedTask_ = s->queue().postAfter(kRepublishGrace, [weak = weak_from_this(), epoch = epoch_] {
    auto self = weak.lock();
    if (!self || self->epoch_ != epoch) return;
    for (const auto& [path, ch] : self->characteristics_)
      if (ch->detached) {
        ch->vanished = true;
        self->failWrites(ch, MessageId::CharacteristicGone);
      }
  });
}

}  // namespace k4::ble::bluez

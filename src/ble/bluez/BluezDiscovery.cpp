#include "ble/bluez/BluezPeripheral.h"
#include "ble/bluez/BluezSession.h"

// Discovery of BluezSession: one discovery session on the current adapter, started and stopped
// one call at a time, and the reports it gives the link.

namespace k4::ble::bluez {

void BluezSession::scan(bool allowDuplicates) {
  if (state_ != RadioState::PoweredOn) return;
  scanWanted_ = true;
  // A running session keeps its filter; a new duplicates setting needs a new session.
  if (allowDuplicates != allowDuplicates_ && discoveryActive_) restartDiscovery_ = true;
  allowDuplicates_ = allowDuplicates;
  reported_.clear();  // a new scan reports every device again
  // Devices bluetoothd already sees (another program is discovering) are announced again only
  // when their signal changes noticeably: they are reported once our discovery runs.
  replayWanted_ = true;
  if (discoveryActive_ && !discoveryBusy_ && !restartDiscovery_) reportPresent();
  syncDiscovery();
}

void BluezSession::awaitDevices(int delta) {
  devicesAwaited_ = std::max(0, devicesAwaited_ + delta);
  syncDiscovery();
}

void BluezSession::stopScan() {
  scanWanted_ = false;
  replayWanted_ = false;
  syncDiscovery();
}

void BluezSession::resetDiscovery() {
  // bluetoothd ends every discovery session when the adapter powers down or goes away.
  scanWanted_ = false;
  discoveryActive_ = false;
  restartDiscovery_ = false;
  replayWanted_ = false;
  reported_.clear();
}

// One discovery call at a time; after each reply the wanted and the actual state are compared
// again, so a stop and a start in quick succession end in the last one asked for.
void BluezSession::syncDiscovery() {
  if (discoveryBusy_ || !bus_ || adapter_.empty()) return;
  auto done = [weak = weak_from_this(), adapter = adapter_](bool started) {
    return [weak, adapter, started](GVariant*, const CallFailure* failure) {
      if (auto self = weak.lock()) self->discoveryReplied(adapter, started, failure);
    };
  };
  const bool wanted = (scanWanted_ || devicesAwaited_ > 0) && state_ == RadioState::PoweredOn;
  if (restartDiscovery_) {
    restartDiscovery_ = false;
    discoveryBusy_ = true;
    callBluez(bus(), cancellable(), adapter_, kAdapterIface, "StopDiscovery", nullptr, -1, done(false));
  } else if (wanted && !discoveryActive_) {
    discoveryBusy_ = true;
    // LE only, and no UUID filter: a K4 that advertises only its name must be found too.
    GVariantBuilder filter;
    g_variant_builder_init(&filter, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
    g_variant_builder_add(&filter, "{sv}", "DuplicateData", g_variant_new_boolean(allowDuplicates_));
    callBluez(bus(), cancellable(), adapter_, kAdapterIface, "SetDiscoveryFilter",
              g_variant_new("(a{sv})", &filter), -1,
              [weak = weak_from_this(), adapter = adapter_, done](GVariant*, const CallFailure*) {
                auto self = weak.lock();
                if (!self) return;
                callBluez(self->bus(), self->cancellable(), adapter, kAdapterIface, "StartDiscovery",
                          nullptr, -1, done(true));
              });
  } else if (!wanted && discoveryActive_) {
    discoveryBusy_ = true;
    callBluez(bus(), cancellable(), adapter_, kAdapterIface, "StopDiscovery", nullptr, -1, done(false));
  }
}

void BluezSession::discoveryReplied(const std::string& adapter, bool started, const CallFailure* failure) {
  discoveryBusy_ = false;
  if (adapter != adapter_) {
    // Another adapter was chosen meanwhile: a session that started on the old one is ended there.
    if (started && !failure && mirror_ && mirror_->properties(adapter, kAdapterIface))
      callBluez(bus(), cancellable(), adapter, kAdapterIface, "StopDiscovery", nullptr, -1,
                [](GVariant*, const CallFailure*) {});
    syncDiscovery();
    return;
  }
  if (started) {
    discoveryActive_ = !failure || failure->kind == FailureKind::InProgress;
    if (!discoveryActive_) {
      scanWanted_ = false;
      replayWanted_ = false;
      return;  // not ready or refused: tried again when the radio is powered on
    }
    if (replayWanted_) reportPresent();
  } else {
    discoveryActive_ = false;
  }
  syncDiscovery();
}

// Every device under the adapter with a signal strength now was seen during the discovery that
// is running (bluetoothd drops RSSI when the last discovery ends): report it as a fresh sighting.
void BluezSession::reportPresent() {
  replayWanted_ = false;
  if (!mirror_ || adapter_.empty()) return;
  for (const auto& path : mirror_->pathsWith(kDeviceIface))
    if (path.rfind(adapter_ + "/", 0) == 0) report(path);
}

void BluezSession::report(const std::string& devicePath) {
  // Filters are shared by every client of bluetoothd, so each report is checked again here.
  if (!scanWanted_ || adapter_.empty() || devicePath.rfind(adapter_ + "/", 0) != 0) return;
  auto rssiValue = mirror_->property(devicePath, kDeviceIface, "RSSI");
  if (!rssiValue) return;  // not advertising now: a cached or connected device
  Reported now{variantString(mirror_->property(devicePath, kDeviceIface, "Name")),
               variantStrings(mirror_->property(devicePath, kDeviceIface, "UUIDs"))};
  auto seen = reported_.find(devicePath);
  if (!allowDuplicates_ && seen != reported_.end() && seen->second.name == now.name &&
      seen->second.uuids == now.uuids)
    return;
  auto peripheral = peripheralFor(devicePath);
  if (!peripheral) return;
  reported_[devicePath] = now;
  Advertisement ad;
  ad.localName = now.name;
  std::vector<Uuid> uuids;
  for (const auto& text : now.uuids)
    if (auto u = Uuid::parse(text)) uuids.push_back(*u);
  ad.serviceUuids = std::move(uuids);
  const int rssi = variantInt(rssiValue).value_or(kRssiUnavailable);
  postToDelegate([peripheral, ad, rssi](CentralDelegate& d, Central& c) {
    d.centralDidDiscover(c, peripheral, ad, rssi);
  });
}

}  // namespace k4::ble::bluez

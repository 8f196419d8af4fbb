#include <algorithm>

#include "ble/bluez/BluezPeripheral.h"
#include "ble/bluez/BluezSession.h"

// Discovery of BluezSession: one discovery session on the current adapter, started and stopped
// one call at a time, and the reports it gives the link.

namespace k4::ble::bluez {

void BluezSession::scan(bool allowDuplicates) {
  if (state_ != RadioState::PoweredOn) return;
  changeDiscovery(DiscoveryChange::ScanAsked, allowDuplicates);
  reported_.clear();  // a new scan reports every device again
  const Discovery& d = discovery_;
  if (d.active && !d.busy && !d.restart) reportPresent();
  syncDiscovery();
}

void BluezSession::awaitDevices(int delta) {
  changeDiscovery(DiscoveryChange::AwaitedChanged, delta);
  syncDiscovery();
}

void BluezSession::stopScan() {
  changeDiscovery(DiscoveryChange::ScanStopped);
  syncDiscovery();
}

// The one writer of discovery_.
void BluezSession::changeDiscovery(DiscoveryChange change, int arg) {
  Discovery& d = discovery_;
  switch (change) {
    case DiscoveryChange::ScanAsked:
      d.scanWanted = true;
      // A running session keeps its filter; a new duplicates setting needs a new session.
      if ((arg != 0) != d.allowDuplicates && d.active) d.restart = true;
      d.allowDuplicates = arg != 0;
      // Devices bluetoothd already sees (another program is discovering) are announced again
      // only when their signal changes noticeably: they are reported once our discovery runs.
      d.replayWanted = true;
      break;
    case DiscoveryChange::ScanStopped:
      d.scanWanted = false;
      d.replayWanted = false;
      break;
    case DiscoveryChange::AwaitedChanged: d.devicesAwaited = std::max(0, d.devicesAwaited + arg); break;
    case DiscoveryChange::SessionsEnded:
      // bluetoothd ends every discovery session when the adapter powers down or goes away.
      d.scanWanted = false;
      d.active = false;
      d.restart = false;
      d.replayWanted = false;
      reported_.clear();
      break;
    case DiscoveryChange::AdapterSwitched:
      // Discovery belongs to the adapter it was started on; the new one starts its own.
      d.active = false;
      d.restart = false;
      d.replayWanted = d.scanWanted;
      break;
    case DiscoveryChange::AdapterRemoved: d.active = false; break;
    case DiscoveryChange::RestartSent:
      d.restart = false;
      d.busy = true;
      break;
    case DiscoveryChange::StartSent:
    case DiscoveryChange::StopSent: d.busy = true; break;
    case DiscoveryChange::Replied: d.busy = false; break;
    case DiscoveryChange::Started:
      d.active = arg != 0;
      if (!d.active) {
        d.scanWanted = false;
        d.replayWanted = false;
      }
      break;
    case DiscoveryChange::Stopped: d.active = false; break;
    case DiscoveryChange::Replayed: d.replayWanted = false; break;
  }
}

// One discovery call at a time; after each reply the wanted and the actual state are compared
// again, so a stop and a start in quick succession end in the last one asked for.
void BluezSession::syncDiscovery() {
  const Discovery& d = discovery_;
  if (d.busy || !bus_ || adapter_.empty()) return;
  auto done = [weak = weak_from_this(), adapter = adapter_](bool started) {
    return [weak, adapter, started](GVariant*, const CallFailure* failure) {
      if (auto self = weak.lock()) self->discoveryReplied(adapter, started, failure);
    };
  };
  const bool wanted = (d.scanWanted || d.devicesAwaited > 0) && state_ == RadioState::PoweredOn;
  if (d.restart) {
    changeDiscovery(DiscoveryChange::RestartSent);
    callBluez(bus(), cancellable(), adapter_, kAdapterIface, "StopDiscovery", nullptr, -1, done(false));
  } else if (wanted && !d.active) {
    changeDiscovery(DiscoveryChange::StartSent);
    // LE only, and no UUID filter: a K4 that advertises only its name must be found too.
    GVariantBuilder filter;
    g_variant_builder_init(&filter, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
    g_variant_builder_add(&filter, "{sv}", "DuplicateData", g_variant_new_boolean(d.allowDuplicates));
    callBluez(bus(), cancellable(), adapter_, kAdapterIface, "SetDiscoveryFilter",
              g_variant_new("(a{sv})", &filter), -1,
              [weak = weak_from_this(), adapter = adapter_, done](GVariant*, const CallFailure*) {
                auto self = weak.lock();
                if (!self) return;
                callBluez(self->bus(), self->cancellable(), adapter, kAdapterIface, "StartDiscovery",
                          nullptr, -1, done(true));
              });
  } else if (!wanted && d.active) {
    changeDiscovery(DiscoveryChange::StopSent);
    callBluez(bus(), cancellable(), adapter_, kAdapterIface, "StopDiscovery", nullptr, -1, done(false));
  }
}

void BluezSession::discoveryReplied(const std::string& adapter, bool started, const CallFailure* failure) {
  changeDiscovery(DiscoveryChange::Replied);
  if (adapter != adapter_) {
    // Another adapter was chosen meanwhile: a session that started on the old one is ended there.
    if (started && !failure && mirror_ && mirror_->properties(adapter, kAdapterIface))
      callBluez(bus(), cancellable(), adapter, kAdapterIface, "StopDiscovery", nullptr, -1,
                [](GVariant*, const CallFailure*) {});
    syncDiscovery();
    return;
  }
  if (started) {
    changeDiscovery(DiscoveryChange::Started, !failure || failure->kind == FailureKind::InProgress);
    if (!discovery_.active) return;  // not ready or refused: tried again when the radio is powered on
    if (discovery_.replayWanted) reportPresent();
  } else {
    changeDiscovery(DiscoveryChange::Stopped);
  }
  syncDiscovery();
}

// Every device under the adapter with a signal strength now was seen during the discovery that
// is running (bluetoothd drops RSSI when the last discovery ends): report it as a fresh sighting.
void BluezSession::reportPresent() {
  changeDiscovery(DiscoveryChange::Replayed);
  if (!mirror_ || adapter_.empty()) return;
  for (const auto& path : mirror_->pathsWith(kDeviceIface))
    if (path.rfind(adapter_ + "/", 0) == 0) report(path);
}

void BluezSession::report(const std::string& devicePath) {
  // Filters are shared by every client of bluetoothd, so each report is checked again here.
  if (!discovery_.scanWanted || adapter_.empty() || devicePath.rfind(adapter_ + "/", 0) != 0) return;
  auto rssiValue = mirror_->property(devicePath, kDeviceIface, "RSSI");
  if (!rssiValue) return;  // not advertising now: a cached or connected device
  Reported now{variantString(mirror_->property(devicePath, kDeviceIface, "Name")),
               variantStrings(mirror_->property(devicePath, kDeviceIface, "UUIDs"))};
  auto seen = reported_.find(devicePath);
  if (!discovery_.allowDuplicates && seen != reported_.end() && seen->second.name == now.name &&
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

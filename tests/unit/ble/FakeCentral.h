/*
 * Turns a test into the Bluetooth stack underneath the link code. Requests from that code only
 * append a line to `calls` and leave the connection and discovery state as it was; the test then
 * plays the stack's answer through `discover`, `setRadio` or a `report...` method, which updates
 * the state the getters show before it calls the delegate. The GATT table is fixed at construction
 * but stays hidden until services, and then characteristics, are reported. The central and each
 * peripheral keep separate `calls`, so the order between two of these lists is not recorded.
 */
#pragma once

// A scripted Bluetooth LE central and peripherals for tests of the link logic. Every call made on
// them is recorded as a short readable line ("connect(<id>)", "notify(1F1F)"), and the test fires
// each delegate callback itself, so nothing ever happens behind the test's back.

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ble/Central.h"
#include "common/Base64.h"

namespace k4::testing {

using ble::Advertisement;
using ble::BleError;
using ble::Bytes;
using ble::Central;
using ble::CentralDelegate;
using ble::CentralFactory;
using ble::Characteristic;
using ble::Peripheral;
using ble::PeripheralDelegate;
using ble::PeripheralState;
using ble::RadioState;
using ble::Service;
using ble::WriteType;

/// "1F1F" for a 16-bit UUID on the Bluetooth base, the full text otherwise.
inline std::string shortText(const Uuid& uuid) {
  const auto& b = uuid.bytes();
  // Rebuilding the UUID from bytes 2 and 3 and comparing the whole proves that the other fourteen
  // bytes are those of the base. For 0x1F1F both bytes are 0x1F, and 0x1F << 8 | 0x1F gives 0x1F1F
  // again; a UUID that differs anywhere else is printed in full.
  const Uuid base = Uuid::fromShort(static_cast<std::uint16_t>(b[2] << 8 | b[3]));
  if (uuid != base) return uuid.toString();
  // Four hex digits and the terminator. The zero padding keeps the width fixed, so 0x0A05 prints
  // as "0A05".
  char text[5];
  std::snprintf(text, sizeof text, "%02X%02X", b[2], b[3]);
  return text;
}

class FakeCharacteristic : public Characteristic {
 public:
  explicit FakeCharacteristic(Uuid id) : id_(id) {}
  Uuid uuid() const override { return id_; }

 private:
  Uuid id_;
};

class FakeService : public Service {
 public:
  FakeService(Uuid id, std::vector<std::shared_ptr<Characteristic>> chars)
      : id_(id), chars_(std::move(chars)) {}
  Uuid uuid() const override { return id_; }
  std::optional<std::vector<std::shared_ptr<Characteristic>>> characteristics() const override {
    // No value means "not discovered yet", which callers can tell apart from a discovered service
    // with an empty list.
    if (!discovered) return std::nullopt;
    return chars_;
  }
  // Ignores `discovered`, so the peripheral can look up a characteristic for a callback even
  // before its discovery has been reported.
  const std::vector<std::shared_ptr<Characteristic>>& all() const { return chars_; }

  // Set by a successful `reportCharacteristics`. Nothing here clears it, so the list stays visible
  // when the same peripheral object is connected again.
  bool discovered = false;

 private:
  Uuid id_;
  std::vector<std::shared_ptr<Characteristic>> chars_;
};

/// One GATT service as a test writes it: {0x1F10, {0x1F1F}}.
struct ServiceLayout {
  std::uint16_t service;
  std::vector<std::uint16_t> characteristics;
};

class FakePeripheral : public Peripheral {
 public:
  // The raw form of a write, for tests that check bytes; `calls` holds the same write as text, in
  // order with the other requests.
  struct Write {
    std::string characteristic;  // short text
    Bytes bytes;
    WriteType type;
  };

  FakePeripheral(Uuid id, std::optional<std::string> name, const std::vector<ServiceLayout>& gatt)
      : id_(id), name_(std::move(name)) {
    // The objects are made once and then shared, so repeated calls to `services()` hand out the
    // same service pointers, in the order of the layout.
    for (const auto& layout : gatt) {
      std::vector<std::shared_ptr<Characteristic>> chars;
      for (auto c : layout.characteristics)
        chars.push_back(std::make_shared<FakeCharacteristic>(Uuid::fromShort(c)));
      gatt_.push_back(std::make_shared<FakeService>(Uuid::fromShort(layout.service), std::move(chars)));
    }
  }

  // Peripheral
  Uuid identifier() const override { return id_; }
  std::optional<std::string> name() const override { return name_; }
  PeripheralState state() const override { return state_; }
  void setDelegate(std::weak_ptr<PeripheralDelegate> delegate) override {
    // Held weakly, so the fake never keeps the link code alive. Once the delegate is destroyed,
    // later reports are dropped without an error.
    delegate_ = std::move(delegate);
    calls.push_back("setDelegate");
  }
  void discoverServices(const std::vector<Uuid>& uuids) override {
    std::string line = "discoverServices(";
    // Joins with commas and no spaces: 0x1F10 and 0x180F give "discoverServices(1F10,180F)", an
    // empty list gives "discoverServices()".
    for (std::size_t i = 0; i < uuids.size(); ++i) line += (i ? "," : "") + shortText(uuids[i]);
    calls.push_back(line + ")");
  }
  std::optional<std::vector<std::shared_ptr<Service>>> services() const override {
    if (!servicesKnown_) return std::nullopt;
    // A vector of `FakeService` pointers does not convert to one of `Service` pointers, so a new
    // vector is built; its elements still point to the same services.
    return std::vector<std::shared_ptr<Service>>(gatt_.begin(), gatt_.end());
  }
  void discoverCharacteristics(const std::shared_ptr<Service>& service) override {
    calls.push_back("discoverCharacteristics(" + shortText(service->uuid()) + ")");
  }
  void setNotifyValue(bool enabled, const std::shared_ptr<Characteristic>& c) override {
    calls.push_back(std::string(enabled ? "notify(" : "unnotify(") + shortText(c->uuid()) + ")");
  }
  // Records the write twice and completes nothing: the written callback comes only from
  // `reportWritten`. Bytes 4E 44 sent to 0x1F1F with a response give the line
  // "writeWithResponse(1F1F,TkQ=)".
  void writeValue(const Bytes& value, const std::shared_ptr<Characteristic>& c, WriteType type) override {
    writes.push_back(Write{shortText(c->uuid()), value, type});
    calls.push_back(std::string(type == WriteType::WithResponse ? "writeWithResponse(" : "writeWithoutResponse(") +
                    shortText(c->uuid()) + "," + base64::encode(value) + ")");
  }
  // Only passes on the test's flag. `writeValue` neither checks nor clears it, and
  // `reportReadyToSend` does not set it, so a test of a full send buffer changes `canSend` itself.
  bool canSendWriteWithoutResponse() const override { return canSend; }

  // What the test controls and reads.
  void setState(PeripheralState s) { state_ = s; }
  std::string idText() const { return id_.toString(); }
  std::shared_ptr<PeripheralDelegate> delegate() const { return delegate_.lock(); }
  std::shared_ptr<FakeService> service(std::uint16_t id) const {
    for (const auto& s : gatt_)
      if (s->uuid() == Uuid::fromShort(id)) return s;
    return nullptr;
  }
  // Returns the first match in service order. An id outside the table gets a fresh object on each
  // call, which lets a test report on a characteristic the device lacks; compare such objects by
  // UUID, not by pointer.
  std::shared_ptr<Characteristic> characteristic(std::uint16_t id) const {
    for (const auto& s : gatt_)
      for (const auto& c : s->all())
        if (c->uuid() == Uuid::fromShort(id)) return c;
    return std::make_shared<FakeCharacteristic>(Uuid::fromShort(id));
  }
  /// Drops the recorded calls, e.g. after bringing a link up.
  void clearCalls() {
    // Only the records go. Connection state, delegate, discovery flags and `canSend` stay, so the
    // link remains up.
    calls.clear();
    writes.clear();
  }

  // Callbacks, fired by the test (a callback needs a delegate; without one it is lost).
  void reportServices(std::optional<BleError> error = std::nullopt, bool withList = true) {
    // Set before the callback so that the delegate can read `services()` from inside it. The flag
    // follows `withList` alone, not `error`: passing false without an error plays a discovery that
    // succeeds yet leaves no service list.
    servicesKnown_ = withList;
    if (auto d = delegate()) d->peripheralDidDiscoverServices(*this, error);
  }
  void reportCharacteristics(std::uint16_t serviceId, std::optional<BleError> error = std::nullopt) {
    // `serviceId` must be in the table when no error is given, because the service is then marked
    // as discovered. With an error the mark is left alone, so a first failed discovery still shows
    // no characteristics.
    auto s = service(serviceId);
    if (!error) s->discovered = true;
    if (auto d = delegate()) d->peripheralDidDiscoverCharacteristics(*this, s, error);
  }
  /// Characteristic discovery for every service, in order.
  void reportAllCharacteristics() {
    // Each service is looked up again by its short id, so the ids within one layout have to be
    // distinct.
    for (const auto& s : gatt_) reportCharacteristics(static_cast<std::uint16_t>(shortId(*s)));
  }
  void reportNotifyState(std::uint16_t chr, std::optional<BleError> error = std::nullopt) {
    if (auto d = delegate()) d->peripheralDidUpdateNotificationState(*this, characteristic(chr), error);
  }
  // Value and error go through unchanged, and nothing checks that notifications were switched on,
  // so unexpected or empty values can be played too.
  void reportValue(std::uint16_t chr, std::optional<Bytes> value,
                   std::optional<BleError> error = std::nullopt) {
    if (auto d = delegate()) d->peripheralDidUpdateValue(*this, characteristic(chr), value, error);
  }
  void reportWritten(std::uint16_t chr, std::optional<BleError> error = std::nullopt) {
    if (auto d = delegate()) d->peripheralDidWriteValue(*this, characteristic(chr), error);
  }
  void reportReadyToSend() {
    if (auto d = delegate()) d->peripheralIsReadyToSendWriteWithoutResponse(*this);
  }

  std::vector<std::string> calls;
  std::vector<Write> writes;
  bool canSend = true;

 private:
  // Reverses `Uuid::fromShort`; it loses nothing here because the constructor builds each service
  // id from 16 bits.
  static int shortId(const Service& s) {
    const Uuid id = s.uuid();
    return id.bytes()[2] << 8 | id.bytes()[3];
  }

  Uuid id_;
  std::optional<std::string> name_;
  // Changes only through `setState`, which the central's connection reports call. A recorded
  // `connect` leaves it as it is.
  PeripheralState state_ = PeripheralState::Disconnected;
  std::vector<std::shared_ptr<FakeService>> gatt_;
  bool servicesKnown_ = false;
  std::weak_ptr<PeripheralDelegate> delegate_;
};

/// The K4's full GATT table; tests remove what a broken device lacks.
inline std::vector<ServiceLayout> k4Gatt(bool withData = true, bool withOta = true, bool withBattery = true) {
  std::vector<ServiceLayout> gatt;
  // Without data the 0x1F10 service remains but offers 0x1F2F in place of 0x1F1F, so service
  // discovery succeeds and the characteristic is what is missing. The other two flags remove their
  // whole service.
  gatt.push_back({0x1F10, withData ? std::vector<std::uint16_t>{0x1F1F} : std::vector<std::uint16_t>{0x1F2F}});
  if (withOta) gatt.push_back({0x221F, {0x331F}});
  if (withBattery) gatt.push_back({0x180F, {0x2A19}});
  return gatt;
}

class FakeCentral : public Central {
 public:
  FakeCentral(std::weak_ptr<CentralDelegate> delegate, RadioState initial)
      : delegate_(std::move(delegate)), radio_(initial) {}

  // Central
  RadioState state() const override {
    // Counts how often the link code asks for the radio state; `stateReads` is mutable because
    // this getter is const.
    ++stateReads;
    return radio_;
  }
  void scanForPeripherals(bool allowDuplicates) override {
    calls.push_back(allowDuplicates ? "scan(duplicates)" : "scan");
  }
  void stopScan() override { calls.push_back("stopScan"); }
  void connect(const std::shared_ptr<Peripheral>& p) override {
    calls.push_back("connect(" + p->identifier().toString() + ")");
  }
  void cancelPeripheralConnection(const std::shared_ptr<Peripheral>& p) override {
    calls.push_back("cancel(" + p->identifier().toString() + ")");
  }
  // Results follow the order of `ids`, not of `known`. An unknown id is recorded but adds nothing,
  // so the result can be shorter than the request.
  std::vector<std::shared_ptr<Peripheral>> retrievePeripherals(const std::vector<Uuid>& ids) override {
    std::vector<std::shared_ptr<Peripheral>> found;
    for (const auto& id : ids) {
      calls.push_back("retrieve(" + id.toString() + ")");
      for (const auto& p : known)
        if (p->identifier() == id) found.push_back(p);
    }
    return found;
  }

  // Callbacks, fired by the test.
  std::shared_ptr<CentralDelegate> delegate() const { return delegate_.lock(); }
  void setRadio(RadioState s) {
    // Stored first, so a delegate that calls `state()` during the callback sees the new value.
    radio_ = s;
    if (auto d = delegate()) d->centralDidUpdateState(*this);
  }
  // Fires whether or not a scan was started. The advertised name is separate from `p->name()`, so
  // a test can make the two differ or leave either out.
  void discover(const std::shared_ptr<FakePeripheral>& p, std::optional<std::string> localName,
                int rssi = -60, std::optional<std::vector<Uuid>> services = std::nullopt) {
    // Filled member by member: moving the defaulted, empty optional in one aggregate made GCC 14
    // warn that its vector may be read uninitialised.
    Advertisement ad;
    ad.localName = std::move(localName);
    if (services) ad.serviceUuids = std::move(*services);
    if (auto d = delegate()) d->centralDidDiscover(*this, p, ad, rssi);
  }
  void reportConnected(const std::shared_ptr<FakePeripheral>& p) {
    // The state changes before the callback, as in the two reports below, so the delegate finds
    // the peripheral already in its new state. No earlier `connect` is required.
    p->setState(PeripheralState::Connected);
    if (auto d = delegate()) d->centralDidConnect(*this, p);
  }
  void reportFailed(const std::shared_ptr<FakePeripheral>& p, std::optional<BleError> error) {
    p->setState(PeripheralState::Disconnected);
    if (auto d = delegate()) d->centralDidFailToConnect(*this, p, error);
  }
  void reportDisconnected(const std::shared_ptr<FakePeripheral>& p,
                          std::optional<BleError> error = std::nullopt) {
    p->setState(PeripheralState::Disconnected);
    if (auto d = delegate()) d->centralDidDisconnect(*this, p, error);
  }

  /// Devices the system knows without a scan (what retrievePeripherals finds).
  std::vector<std::shared_ptr<FakePeripheral>> known;
  std::vector<std::string> calls;
  mutable int stateReads = 0;

 private:
  std::weak_ptr<CentralDelegate> delegate_;
  RadioState radio_;
};

/// Hands out FakeCentrals and remembers the last one (owned by whoever called the factory).
struct FakeCentralFactory {
  // Read when a central is made; changing it later affects only centrals made afterwards.
  RadioState initialState = RadioState::PoweredOn;
  // Not owning: valid only while the central's owner keeps it, and not reset when that central is
  // destroyed.
  FakeCentral* last = nullptr;
  int created = 0;

  CentralFactory factory() {
    // Captures `this`, so the factory struct has to stay in place for as long as the returned
    // function may be called. Each call makes a new central and overwrites `last`.
    return [this](std::weak_ptr<CentralDelegate> delegate) {
      auto central = std::make_unique<FakeCentral>(std::move(delegate), initialState);
      last = central.get();
      ++created;
      return central;
    };
  }
};

}  // namespace k4::testing

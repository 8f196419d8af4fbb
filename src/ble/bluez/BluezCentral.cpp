/*
 * Forwards the Central interface to a shared BluezSession, and connection requests to the
 * peripheral itself; a peripheral of another implementation is ignored.
 */
#include "ble/bluez/BluezCentral.h"

#include "ble/bluez/BluezPeripheral.h"
#include "ble/bluez/BluezSession.h"

namespace k4::ble::bluez {

BluezCentral::BluezCentral(MainQueue& queue, std::weak_ptr<CentralDelegate> delegate, BluezOptions options)
    : session_(std::make_shared<BluezSession>(queue, std::move(delegate), *this, options)) {
  // Started only once make_shared has returned, because weak_from_this() yields nothing inside the
  // session's constructor.
  session_->start();
}

// Explicit, because a reply that has locked its weak pointer can keep the session alive past this
// central, which it refers to.
BluezCentral::~BluezCentral() { session_->shutdown(); }

RadioState BluezCentral::state() const { return session_->state(); }

void BluezCentral::scanForPeripherals(bool allowDuplicates) { session_->scan(allowDuplicates); }

void BluezCentral::stopScan() { session_->stopScan(); }

void BluezCentral::connect(const std::shared_ptr<Peripheral>& peripheral) {
  if (auto ours = std::dynamic_pointer_cast<BluezPeripheral>(peripheral)) ours->connect();
}

void BluezCentral::cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral) {
  if (auto ours = std::dynamic_pointer_cast<BluezPeripheral>(peripheral)) ours->cancelConnection();
}

std::vector<std::shared_ptr<Peripheral>> BluezCentral::retrievePeripherals(const std::vector<Uuid>& identifiers) {
  return session_->retrieve(identifiers);
}

}  // namespace k4::ble::bluez

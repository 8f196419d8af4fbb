/*
 * Returns a closure that builds one BluezCentral per delegate, copying the options but holding the
 * queue by reference.
 */
#include "ble/bluez/BluezCentralFactory.h"

#include "ble/bluez/BluezCentral.h"

namespace k4::ble::bluez {

CentralFactory bluezCentralFactory(MainQueue& queue, BluezOptions options) {
  return [&queue, options](std::weak_ptr<CentralDelegate> delegate) -> std::unique_ptr<Central> {
    return std::make_unique<BluezCentral>(queue, std::move(delegate), options);
  };
}

}  // namespace k4::ble::bluez

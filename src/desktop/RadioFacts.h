#pragma once

#include <memory>
#include <string>
#include <vector>

#include "desktop/DesktopFeature.h"

namespace k4::desktop {

/// What the system says about its Bluetooth, found the way the link reaches it: the system bus,
/// bluetoothd's name on it, whether it lets us in, and its adapters.
struct RadioFacts {
  bool bus = false;      ///< the system bus answered
  bool service = false;  ///< org.bluez has an owner (bluetoothd runs)
  std::string access = "unknown";  ///< "granted", "denied", or "unknown" (no answer yet)
  int adapters = 0;
  bool powered = false;  ///< at least one adapter is powered
  std::string address;   ///< the Bluetooth address of the adapter in use (a powered one first)
  std::string detail;    ///< the system's own words for the last failure, for the console

  ValueMap toValue() const;
};

struct AdapterFacts {
  std::string address;
  bool powered = false;
};

/// The facts once bluetoothd answered GetManagedObjects with these adapters.
RadioFacts factsFromAdapters(const std::vector<AdapterFacts>& adapters);

/// `radioFacts()`: resolves {bus, service, access, adapters, powered, address, detail}, asked
/// afresh on each call (a private connection to the system bus is kept while it stays open).
/// Never rejects: a failure is a fact. Each step has a short timeout, so an answer comes within
/// about 4 s whatever the bus does.
/// `deviceAddresses()`: every device bluetoothd knows, keyed by the link's device id:
/// {"<id>": {address, type}} (type "public" or "random"); {} when bluetoothd cannot be asked.
class RadioFactsFeature final : public DesktopFeature {
 public:
  explicit RadioFactsFeature(DesktopContext& context);
  ~RadioFactsFeature() override;
  std::vector<MethodRecord> methods() override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace k4::desktop

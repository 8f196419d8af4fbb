#include "ble/bluez/BluezCentralFactory.h"

namespace k4::ble::bluez {

namespace {
// Placeholder until the D-Bus central lands: reports no radio.
class NoRadioCentral : public Central {
 public:
  NoRadioCentral(MainQueue& queue, std::weak_ptr<CentralDelegate> delegate) : delegate_(delegate) {
    queue.post([d = delegate_, self = alive_]() {
      auto delegate = d.lock();
      if (delegate && *self) delegate->centralDidUpdateState(**self);
    });
    *alive_ = this;
  }
  ~NoRadioCentral() override { *alive_ = nullptr; }
  RadioState state() const override { return RadioState::Unsupported; }
  void scanForPeripherals(bool) override {}
  void stopScan() override {}
  void connect(const std::shared_ptr<Peripheral>&) override {}
  void cancelPeripheralConnection(const std::shared_ptr<Peripheral>&) override {}
  std::vector<std::shared_ptr<Peripheral>> retrievePeripherals(const std::vector<Uuid>&) override {
    return {};
  }

 private:
  std::weak_ptr<CentralDelegate> delegate_;
  std::shared_ptr<Central*> alive_ = std::make_shared<Central*>(nullptr);
};
}  // namespace

CentralFactory bluezCentralFactory(MainQueue& queue) {
  return [&queue](std::weak_ptr<CentralDelegate> delegate) -> std::unique_ptr<Central> {
    return std::make_unique<NoRadioCentral>(queue, std::move(delegate));
  };
}

}  // namespace k4::ble::bluez

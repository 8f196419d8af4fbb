#include "ble/bluez/BluezPeripheral.h"

#include <chrono>

#include "ble/bluez/BluezSession.h"

// Writes of BluezPeripheral: per-characteristic ordering, the window for writes without
// response, and retries while another client's write holds the characteristic.

namespace k4::ble::bluez {
namespace {

// Another client's write with response on the same characteristic makes ours InProgress.
constexpr int kInProgressRetries = 25;
constexpr std::chrono::milliseconds kInProgressRetryDelay{20};
constexpr const char* kNotConnected = "设备未连接";

int gWriteWindow = kWriteWithoutResponseWindow;

}  // namespace

int writeWithoutResponseWindow() { return gWriteWindow; }
void setWriteWithoutResponseWindow(int window) { gWriteWindow = window < 1 ? 1 : window; }

void BluezPeripheral::writeValue(const Bytes& value, const std::shared_ptr<Characteristic>& characteristic,
                                 WriteType type) {
  auto ch = std::dynamic_pointer_cast<BluezCharacteristic>(characteristic);
  if (!ch) return;
  const bool withResponse = type == WriteType::WithResponse;
  if (state_ != PeripheralState::Connected) {
    if (withResponse)
      post([ch](PeripheralDelegate& d, Peripheral& p) { d.peripheralDidWriteValue(p, ch, BleError{kNotConnected}); });
    return;
  }
  if (!withResponse && ++commandsOutstanding_ >= gWriteWindow) readyOwed_ = true;
  writes_[ch->path()].waiting.push_back(WriteOp{value, withResponse, ch});
  pump(ch->path());
}

bool BluezPeripheral::canSendWriteWithoutResponse() const {
  const bool room = state_ == PeripheralState::Connected && commandsOutstanding_ < gWriteWindow;
  if (!room && state_ == PeripheralState::Connected) readyOwed_ = true;
  return room;
}

// bluetoothd answers InProgress to any write on a characteristic while a write with response is
// outstanding there, so a characteristic's writes go out in order and nothing passes a request.
void BluezPeripheral::pump(const std::string& charPath) {
  auto& queue = writes_[charPath];
  while (!queue.requestInFlight && !queue.waiting.empty()) {
    WriteOp op = std::move(queue.waiting.front());
    queue.waiting.pop_front();
    if (op.withResponse) queue.requestInFlight = true;
    sendWrite(std::move(op));
  }
}

void BluezPeripheral::sendWrite(WriteOp op) {
  auto s = session_.lock();
  if (!s) return;
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "type", g_variant_new_string(op.withResponse ? "request" : "command"));
  GVariant* data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, op.data.data(), op.data.size(), 1);
  GVariant* params = g_variant_new("(@aya{sv})", data, &options);
  const std::string path = op.characteristic->path();
  callBluez(s->bus(), s->cancellable(), path, kCharacteristicIface, "WriteValue", params, -1,
            [weak = weak_from_this(), op = std::move(op), epoch = epoch_](GVariant*, const CallFailure* f) {
              if (auto self = weak.lock()) self->writeDone(op, epoch, f);
            });
}

void BluezPeripheral::writeDone(const WriteOp& op, unsigned epoch, const CallFailure* failure) {
  if (epoch != epoch_) return;  // from a link that has gone since
  if (!op.withResponse) {
    commandSettled();
    return;
  }
  auto s = session_.lock();
  if (failure && failure->kind == FailureKind::InProgress && op.retries < kInProgressRetries && s) {
    WriteOp again = op;
    ++again.retries;
    s->queue().postAfter(kInProgressRetryDelay, [weak = weak_from_this(), again, epoch] {
      auto self = weak.lock();
      if (self && self->epoch_ == epoch) self->sendWrite(again);
    });
    return;
  }
  const std::string path = op.characteristic->path();
  writes_[path].requestInFlight = false;
  std::optional<BleError> error;
  if (failure) error = failure->toBleError();
  post([ch = op.characteristic, error](PeripheralDelegate& d, Peripheral& p) { d.peripheralDidWriteValue(p, ch, error); });
  pump(path);
}

void BluezPeripheral::commandSettled() {
  if (commandsOutstanding_ > 0) --commandsOutstanding_;
  if (!readyOwed_ || commandsOutstanding_ >= gWriteWindow) return;
  readyOwed_ = false;
  auto s = session_.lock();
  if (!s) return;
  // The room is checked again when the callback runs: writes made in between may have taken it,
  // and whoever hears "ready" writes without asking again.
  s->queue().post([weakSession = session_, weak = weak_from_this()] {
    auto s = weakSession.lock();
    auto self = weak.lock();
    if (!s || !self) return;
    if (self->state_ != PeripheralState::Connected) return;
    if (self->commandsOutstanding_ >= gWriteWindow) {
      self->readyOwed_ = true;
      return;
    }
    if (auto delegate = self->delegate_.lock()) delegate->peripheralIsReadyToSendWriteWithoutResponse(*self);
  });
}

}  // namespace k4::ble::bluez

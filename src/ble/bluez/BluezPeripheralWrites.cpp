#include "ble/bluez/BluezPeripheral.h"

#include <chrono>

#include "ble/bluez/BluezSession.h"

// Writes of BluezPeripheral: per-characteristic ordering, the window for writes without
// response, retries while another client's write holds the characteristic, and bluetoothd's
// answer to every write without response.

namespace k4::ble::bluez {
namespace {

// Another client's write with response on the same characteristic makes ours InProgress.
constexpr int kInProgressRetries = 25;
constexpr std::chrono::milliseconds kInProgressRetryDelay{20};

}  // namespace

WriteAcceptance::~WriteAcceptance() {
  if (!done_) return;
  // From the queue while the central lives; once it is gone (the module is being released) the
  // caller hears it now, as everything else still waiting then does.
  try {
    if (auto s = session_.lock()) s->queue().post([done = std::move(done_)] { done(false); });
    else done_(false);
  } catch (...) {
    // A destructor has nobody to tell; the caller's promise is settled at most once anyway.
  }
}

void BluezPeripheral::writeValue(const Bytes& value, const std::shared_ptr<Characteristic>& characteristic,
                                 WriteType type) {
  if (type == WriteType::WithoutResponse) {
    writeWithoutResponse(value, characteristic, nullptr);
    return;
  }
  auto ch = std::dynamic_pointer_cast<BluezCharacteristic>(characteristic);
  if (!ch) return;
  if (phase_ != LinkPhase::Connected || ch->vanished) {
    const MessageId reason = phase_ != LinkPhase::Connected ? MessageId::NotConnected : MessageId::CharacteristicGone;
    post([ch, reason](PeripheralDelegate& d, Peripheral& p) { d.peripheralDidWriteValue(p, ch, BleError::of(reason)); });
    return;
  }
  writes_[ch.get()].waiting.push_back(WriteOp{value, true, ch, nullptr});
  pump(ch);
}

void BluezPeripheral::writeWithoutResponse(const Bytes& value, const std::shared_ptr<Characteristic>& characteristic,
                                           std::function<void(bool)> accepted) {
  auto ch = std::dynamic_pointer_cast<BluezCharacteristic>(characteristic);
  auto s = session_.lock();
  if (!s) return;
  std::shared_ptr<WriteAcceptance> acceptance;
  if (accepted) acceptance = std::make_shared<WriteAcceptance>(session_, std::move(accepted));
  if (!ch || phase_ != LinkPhase::Connected || ch->vanished) return;  // false, from the queue
  if (options_.acceptWritesWhenQueued && acceptance) acceptance->settle(true);
  if (++commandsOutstanding_ >= options_.writeWindow) readyOwed_ = true;
  writes_[ch.get()].waiting.push_back(WriteOp{value, false, ch, std::move(acceptance)});
  pump(ch);
}

bool BluezPeripheral::canSendWriteWithoutResponse() const {
  return phase_ == LinkPhase::Connected && commandsOutstanding_ < options_.writeWindow;
}

// bluetoothd answers InProgress to any write on a characteristic while a write with response is
// outstanding there, so a characteristic's writes go out in order and nothing passes a request.
// A characteristic that bluetoothd removed holds its writes until its successor appears.
void BluezPeripheral::pump(const std::shared_ptr<BluezCharacteristic>& ch) {
  auto found = writes_.find(ch.get());
  if (found == writes_.end()) return;
  auto& queue = found->second;
  while (!queue.requestInFlight && !queue.waiting.empty() && !ch->detached) {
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
  // A request waits for the peer (ATT allows it 30 s); a command is answered by bluetoothd at once.
  const int timeout = op.withResponse ? kAttCallTimeoutMs : -1;
  callBluez(s->bus(), s->cancellable(), path, kCharacteristicIface, "WriteValue", params, timeout,
            [weak = weak_from_this(), op = std::move(op), epoch = epoch_](GVariant*, const CallFailure* f) {
              if (auto self = weak.lock()) {
                self->writeDone(op, epoch, f);
              } else if (op.accepted) {
                op.accepted->settle(!f);
              }
            });
}

void BluezPeripheral::writeDone(const WriteOp& op, unsigned epoch, const CallFailure* failure) {
  if (!op.withResponse) {
    // bluetoothd's answer is the truth about these bytes, whatever became of the link since.
    if (op.accepted) op.accepted->settle(!failure);
    if (epoch == epoch_) commandSettled();
    return;
  }
  if (epoch != epoch_) return;  // from a link that has gone since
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
  writes_[op.characteristic.get()].requestInFlight = false;
  std::optional<BleError> error;
  if (failure) error = failure->toBleError();
  post([ch = op.characteristic, error](PeripheralDelegate& d, Peripheral& p) { d.peripheralDidWriteValue(p, ch, error); });
  pump(op.characteristic);
}

void BluezPeripheral::commandSettled() {
  if (commandsOutstanding_ > 0) --commandsOutstanding_;
  if (!readyOwed_ || commandsOutstanding_ >= options_.writeWindow) return;
  readyOwed_ = false;
  auto s = session_.lock();
  if (!s) return;
  // The room is checked again when the callback runs: writes made in between may have taken it,
  // and whoever hears "ready" writes without asking again.
  s->queue().post([weakSession = session_, weak = weak_from_this()] {
    auto s = weakSession.lock();
    auto self = weak.lock();
    if (!s || !self) return;
    if (self->phase_ != LinkPhase::Connected) return;
    if (self->commandsOutstanding_ >= self->options_.writeWindow) {
      self->readyOwed_ = true;
      return;
    }
    if (auto delegate = self->delegate_.lock()) delegate->peripheralIsReadyToSendWriteWithoutResponse(*self);
  });
}

// Ends every write still waiting for `ch` with `reason`: requests hear it as their confirmation,
// commands as a refusal.
void BluezPeripheral::failWrites(const std::shared_ptr<BluezCharacteristic>& ch, MessageId reason) {
  auto found = writes_.find(ch.get());
  if (found == writes_.end()) return;
  auto waiting = std::move(found->second.waiting);
  found->second.waiting.clear();
  for (auto& op : waiting) {
    if (op.withResponse) {
      post([ch, reason](PeripheralDelegate& d, Peripheral& p) { d.peripheralDidWriteValue(p, ch, BleError::of(reason)); });
    } else {
      if (op.accepted) op.accepted->settle(false);
      commandSettled();
    }
  }
}

}  // namespace k4::ble::bluez

#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/Messages.h"
#include "common/Value.h"

namespace k4 {

/// How a call ended: resolved with a value, or rejected with a code and a Chinese message.
struct Outcome {
  bool resolved = true;
  Value value;
  std::string code;
  std::string message;

  /// A catalogued failure: its code and its text.
  static Outcome rejected(MessageId id) { return Outcome{false, nullptr, messageCode(id), messageText(id)}; }
};

/// The script side's promise for one call, as the native side holds it. Copies share one state,
/// and the first resolve or reject wins: every later one is ignored, from any thread, so a module
/// that settles twice can never reach the script twice.
class Promise {
 public:
  using Sink = std::function<void(Outcome)>;

  explicit Promise(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  void resolve(Value value = nullptr) const { settle(Outcome{true, std::move(value), {}, {}}); }

  void reject(std::string code, std::string message) const {
    settle(Outcome{false, nullptr, std::move(code), std::move(message)});
  }

  /// Rejects with a catalogued failure: its code and its text.
  void reject(MessageId id) const { settle(Outcome::rejected(id)); }

  bool isSettled() const { return state_->settled.load(std::memory_order_acquire); }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    std::atomic<bool> settled{false};
    Sink sink;
  };

  void settle(Outcome outcome) const {
    if (state_->settled.exchange(true, std::memory_order_acq_rel)) return;
    if (state_->sink) state_->sink(std::move(outcome));
  }

  std::shared_ptr<State> state_;
};

}  // namespace k4

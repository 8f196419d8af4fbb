#pragma once

// The wire format between the injected runtime and the host. Every message from the page is one
// JSON text (the runtime stringifies it, so decoding is a pure function that the fuzzer can
// drive); every answer and every event batch goes back as JSON text too.
//
//   call     {"t":"call","m":<module>,"f":<method>,"a":[<args>]}   answered with an outcome
//   observe  {"t":"observe","m":<module>,"on":<bool>}               listener count left / hit zero
//   outcome  {"ok":true,"v":<value>} | {"ok":false,"code":<text>,"message":<text>}
//   events   [[<module>,<event>,<body>], ...]                      in the order sent

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/NativeModule.h"
#include "common/Promise.h"
#include "common/Value.h"

namespace k4::host {

/// One argument as the script passed it, reduced to what the method records can ask for.
struct ScriptArg {
  enum class Kind { Null, Boolean, Number, Text, Compound };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;
};

struct Message {
  enum class Type { Call, Observe };
  Type type = Type::Call;
  std::string module;
  std::string method;
  std::vector<ScriptArg> args;
  bool observing = false;
};

/// The queued form of one event, kept until the next delivery.
struct QueuedEvent {
  std::string module;
  std::string name;
  ValueMap body;
};

/// A message is an object whose argument array holds only plain values: nothing nests deeper,
/// and no method takes more arguments than this. Anything beyond either is refused while reading,
/// after bounded work, whatever the message's length.
inline constexpr int kMaxMessageDepth = 2;
inline constexpr std::size_t kMaxMessageItems = 8;
/// Messages longer than this are refused: no method takes anything near this size of text.
inline constexpr std::size_t kMaxMessageBytes = 64u * 1024u * 1024u;

/// Decodes one message from the page; nullopt when it is not a well-formed message.
std::optional<Message> decodeMessage(std::string_view json);

/// Checks script arguments against a method record: same count, a string for every text and a
/// boolean for every boolean. Returns the native values, or nullopt on any mismatch.
std::optional<std::vector<Value>> checkArguments(const MethodRecord& record,
                                                 const std::vector<ScriptArg>& args);

std::string encodeOutcome(const Outcome& outcome);
std::string encodeEvents(const std::vector<QueuedEvent>& events);
std::string encodeValue(const Value& value);

}  // namespace k4::host

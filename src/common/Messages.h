#pragma once

// The catalogue of user-facing texts (Messages.def), by id. Lower layers pass ids and failure
// kinds; the edge that hands a text to the script or to a dialog asks for it here.

#include <span>
#include <string_view>

namespace k4 {

enum class MessageId {
#define K4_MESSAGE(id, code, text, where) id,
#include "common/Messages.def"
#undef K4_MESSAGE
};

struct MessageEntry {
  MessageId id;
  std::string_view name;
  std::string_view code;
  std::string_view text;
};

/// The exact text of `id`, as the script or the user receives it.
const char* messageText(MessageId id);
/// The error code a reject carries with `id`'s text; empty for texts that are not a reject's.
const char* messageCode(MessageId id);
/// Every entry, in catalogue order.
std::span<const MessageEntry> messageCatalogue();

}  // namespace k4

#include "common/Messages.h"

#include <cstddef>

namespace k4 {

namespace {

// In MessageId order, so an id indexes its own row.
constexpr MessageEntry kEntries[] = {
#define K4_MESSAGE(id, code, text, where) {MessageId::id, #id, code, text},
#include "common/Messages.def"
#undef K4_MESSAGE
};

const MessageEntry& entry(MessageId id) { return kEntries[static_cast<std::size_t>(id)]; }

}  // namespace

// The views point at string literals, so their data is terminated.
const char* messageText(MessageId id) { return entry(id).text.data(); }
const char* messageCode(MessageId id) { return entry(id).code.data(); }
std::span<const MessageEntry> messageCatalogue() { return kEntries; }

}  // namespace k4

#pragma once

#include <optional>
#include <string_view>

#include "host/MessageCodec.h"

namespace k4::host {

/// Decodes a page message with json-glib (reference for fuzzing the bridge's own reader).
std::optional<Message> decodeWithJsonGlib(std::string_view json);

}  // namespace k4::host

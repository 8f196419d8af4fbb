#pragma once

namespace k4 {

/// Hands the free pages of every malloc arena back to the system.
///
/// A pick reads, decodes and encodes megabytes on worker threads (the background worker and
/// libvips' own), and each of those threads allocates from its own arena. glibc keeps what they
/// free for the next allocation of the same thread, which for a desktop application converting one
/// picture now and then means megabytes held for nothing, growing with each conversion as the
/// arenas fragment. Called after each pick; a no-op where the C library has no such call.
void releaseFreeHeap();

}  // namespace k4

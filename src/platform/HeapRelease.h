#pragma once

#include <string>

namespace k4 {

/// Sets the allocator's thresholds for a long-running desktop process, and hands free memory back
/// every few seconds (see releaseFreeHeap); called once, first thing in main, before any thread
/// starts. The periodic hand-back runs on the default main context.
///
/// glibc raises its mmap threshold to the size of every large block that is freed (up to 32 MiB),
/// and its trim threshold to twice that. After the first picture, the decoder's buffers of a few
/// megabytes are then carved out of the arenas of libvips' worker threads instead of being mapped,
/// and what is freed there stays with the process: the arenas only grew, conversion after
/// conversion. Fixed thresholds keep such blocks mapped (returned the moment they are freed) and
/// let the arenas shrink again.
///
/// The same holds for the processes started after it (WebKit's web and network processes), which
/// inherit the thresholds through their environment (see childHeapTunables): in the web process,
/// buffers of about a megabyte each otherwise move into the main heap one by one as the threshold
/// rises, and the heap then grows around them, link cycle after link cycle, by far more than the
/// page uses.
void configureHeap();

/// The glibc tunables list for processes this one starts: `inherited` (the user's own list, may be
/// null) with the mmap and trim thresholds above added where it does not set them itself.
std::string childHeapTunables(const char* inherited);

/// Hands the free pages inside every malloc arena back to the system.
///
/// A pick reads, decodes and encodes megabytes on worker threads (the background worker and
/// libvips' own), each allocating from its own arena; what they free in the middle of an arena is
/// only reused, never returned, by itself, and the link's threads touch those pages again as they
/// reuse them. Called after each pick and every few seconds. Both are no-ops where the C library
/// has no such calls.
void releaseFreeHeap();

}  // namespace k4

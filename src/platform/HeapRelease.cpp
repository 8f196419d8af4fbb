#include "platform/HeapRelease.h"

#include <glib.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace k4 {

namespace {
// Blocks from 256 KiB on are mapped: a decoder's strip buffers, pixel copies, a picked file.
constexpr int kMapFromBytes = 256 * 1024;
// Free memory at the top of an arena beyond this goes back to the system at once.
constexpr int kTrimBeyondBytes = 1024 * 1024;
// A walk over the free blocks of every arena is cheap next to the link's own work; second-based
// timers wake together with GLib's others.
constexpr guint kReleaseEverySeconds = 10;
}  // namespace

void configureHeap() {
#if defined(__GLIBC__)
  // Setting either turns glibc's dynamic adjustment of both off.
  mallopt(M_MMAP_THRESHOLD, kMapFromBytes);
  mallopt(M_TRIM_THRESHOLD, kTrimBeyondBytes);
  g_timeout_add_seconds(
      kReleaseEverySeconds,
      [](gpointer) -> gboolean {
        releaseFreeHeap();
        return G_SOURCE_CONTINUE;
      },
      nullptr);
#endif
}

void releaseFreeHeap() {
#if defined(__GLIBC__)
  // 0: keep no padding at the top of the main heap; the other arenas are walked too.
  malloc_trim(0);
#endif
}

}  // namespace k4

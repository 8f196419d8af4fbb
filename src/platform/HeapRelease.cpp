#include "platform/HeapRelease.h"

#include <glib.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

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

constexpr const char* kTunablesVariable = "GLIBC_TUNABLES";

// Whether a tunables list ("name=value:name=value") sets `name` itself.
bool setsTunable(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const std::size_t end = list.find(':');
    const std::string_view entry = list.substr(0, end);
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') return true;
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return false;
}
}  // namespace

std::string childHeapTunables(const char* inherited) {
  std::string list = inherited ? inherited : "";
  const std::pair<std::string_view, int> ours[] = {{"glibc.malloc.mmap_threshold", kMapFromBytes},
                                                   {"glibc.malloc.trim_threshold", kTrimBeyondBytes}};
  for (const auto& [name, bytes] : ours) {
    if (setsTunable(list, name)) continue;  // the user's own choice stands
    if (!list.empty()) list += ':';
    list.append(name).append("=").append(std::to_string(bytes));
  }
  return list;
}

void configureHeap() {
#if defined(__GLIBC__)
  // Setting either turns glibc's dynamic adjustment of both off.
  mallopt(M_MMAP_THRESHOLD, kMapFromBytes);
  mallopt(M_TRIM_THRESHOLD, kTrimBeyondBytes);
  // The processes started from here on read the same thresholds from their environment as they
  // start. Still one thread: nothing else reads the environment while it changes.
  setenv(kTunablesVariable, childHeapTunables(std::getenv(kTunablesVariable)).c_str(), 1);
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

#include "platform/HeapRelease.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace k4 {

void releaseFreeHeap() {
#if defined(__GLIBC__)
  // 0: keep no padding at the top of the main heap; the other arenas are walked too.
  malloc_trim(0);
#endif
}

}  // namespace k4

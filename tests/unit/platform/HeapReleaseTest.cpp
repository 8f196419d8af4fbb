#include "platform/HeapRelease.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace k4 {
namespace {

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
// Bytes the allocator holds in blocks mapped on their own.
std::size_t mappedBytes() { return mallinfo2().hblkhd; }

void* touched(std::size_t bytes) {
  void* block = std::malloc(bytes);
  static_cast<volatile char*>(block)[0] = 1;  // used, so that the pair is not optimised away
  return block;
}
#endif

// glibc's default raises the mmap threshold to the size of each large block freed: after a picture's
// 8 MiB buffer, the next megabyte would be carved out of an arena and stay with the process.
TEST(HeapRelease, AfterALargeBlockIsFreedTheNextMegabyteIsStillMappedOnItsOwn) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "glibc's own allocator only";
#else
  configureHeap();
  std::free(touched(8u << 20));
  const std::size_t before = mappedBytes();
  void* block = touched(1u << 20);
  const std::size_t during = mappedBytes();
  std::free(block);
  EXPECT_GE(during - before, std::size_t{1} << 20);
  EXPECT_EQ(mappedBytes(), before);
  releaseFreeHeap();  // safe to call at any moment, from any thread
#endif
}

}  // namespace
}  // namespace k4

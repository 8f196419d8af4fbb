#include "platform/HeapRelease.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <string>

#if defined(__GLIBC__)
#include "MappedBlocks.h"
#endif

namespace k4 {
namespace {

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
using test::mappedBytes;
using test::touched;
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

// The web and network processes that WebKit starts inherit the same thresholds: without them, their
// main heap grows around megabyte buffers through hours of use.
TEST(HeapRelease, ProcessesStartedAfterwardsKeepLargeBlocksMappedToo) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "glibc's own allocator only";
#else
  auto exitCode = [](char** environment) {
    char* argv[] = {const_cast<char*>(K4_HEAP_PROBE), nullptr};
    int status = -1;
    GError* error = nullptr;
    EXPECT_TRUE(g_spawn_sync(nullptr, argv, environment, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr,
                             &status, &error))
        << (error ? error->message : "");
    g_clear_error(&error);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const char* saved = g_getenv("GLIBC_TUNABLES");
  const std::string inherited = saved ? saved : "";
  g_unsetenv("GLIBC_TUNABLES");
  char** plain = g_get_environ();
  configureHeap();
  char** configured = g_get_environ();
  EXPECT_EQ(exitCode(plain), 1) << "the probe cannot tell glibc's default from fixed thresholds";
  EXPECT_EQ(exitCode(configured), 0);
  g_strfreev(plain);
  g_strfreev(configured);
  if (saved) g_setenv("GLIBC_TUNABLES", inherited.c_str(), TRUE);
#endif
}

TEST(HeapRelease, TheUsersOwnTunablesStandAndOursAreAddedBesideThem) {
  const std::string ours = "glibc.malloc.mmap_threshold=262144:glibc.malloc.trim_threshold=1048576";
  const struct {
    const char* inherited;
    std::string expected;
  } cases[] = {
      {nullptr, ours},
      {"", ours},
      {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:" + ours},
      {"glibc.malloc.mmap_threshold=65536", "glibc.malloc.mmap_threshold=65536:glibc.malloc.trim_threshold=1048576"},
      {"glibc.malloc.trim_threshold=0:glibc.malloc.mmap_threshold=1",
       "glibc.malloc.trim_threshold=0:glibc.malloc.mmap_threshold=1"},
      // Only the whole name counts: a longer one is another tunable.
      {"glibc.malloc.mmap_threshold_max=1", "glibc.malloc.mmap_threshold_max=1:" + ours},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(childHeapTunables(c.inherited), c.expected) << (c.inherited ? c.inherited : "(unset)");
  }
}

}  // namespace
}  // namespace k4

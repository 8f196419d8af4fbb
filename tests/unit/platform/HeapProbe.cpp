// Started by the heap tests as a process of its own: exits 0 when, after an 8 MiB block has been
// freed, a 1 MiB block is still mapped on its own (the thresholds are fixed), 1 when the block was
// carved out of the heap instead (glibc's default, which raises its threshold on every large free).
#include <cstddef>
#include <cstdlib>

#include "MappedBlocks.h"

int main() {
  using k4::test::mappedBytes;
  using k4::test::touched;
  std::free(touched(8u << 20));
  const std::size_t before = mappedBytes();
  void* block = touched(1u << 20);
  const bool mapped = mappedBytes() - before >= (std::size_t{1} << 20);
  std::free(block);
  return mapped ? 0 : 1;
}

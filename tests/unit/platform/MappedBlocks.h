#pragma once

// What glibc's allocator does with large blocks, seen from inside a process: shared by the heap
// tests and the probe process they start.
#include <malloc.h>

#include <cstddef>
#include <cstdlib>

namespace k4::test {

/// Bytes the allocator holds in blocks mapped on their own.
inline std::size_t mappedBytes() { return mallinfo2().hblkhd; }

/// A block of `bytes`, written to, so that allocating and freeing it is not optimised away.
inline void* touched(std::size_t bytes) {
  void* block = std::malloc(bytes);
  static_cast<volatile char*>(block)[0] = 1;
  return block;
}

}  // namespace k4::test

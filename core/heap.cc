#include "core/heap.h"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tess {

namespace {

// The encoders' pictures and outputs are above it (originals and decoded
// pixels have blocks of their own, core/large_block); the small blocks of
// records, paths and log lines stay below.
constexpr int kMappedBlockBytes = 1 << 20;

}  // namespace

void map_large_blocks() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
#endif
}

void return_free_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace tess

#include "core/large_block.h"

#include <cstdint>
#include <new>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#include <unistd.h>
#define TESS_MAPPED_BLOCKS 1
#endif

namespace tess {

#if defined(TESS_MAPPED_BLOCKS)

namespace {

// The size of a transparent huge page on x86-64 and of the usual arm64
// granule. Blocks from this size on are mapped at this alignment; smaller
// ones cannot hold such a page and come from the heap.
constexpr size_t kHugePageBytes = size_t{2} << 20;

size_t page_rounded(size_t bytes) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

// Maps `length` bytes starting at a multiple of kHugePageBytes: one huge page
// more is mapped, and what lies before and after the aligned range unmapped.
void* map_aligned(size_t length) {
  const size_t mapped = length + kHugePageBytes;
  void* area = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(area);
  const uintptr_t aligned = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  if (aligned > start) ::munmap(area, aligned - start);
  const uintptr_t end = aligned + length;
  if (start + mapped > end) ::munmap(reinterpret_cast<void*>(end), start + mapped - end);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

void* allocate_large_block(size_t bytes) {
  if (bytes < kHugePageBytes) return ::operator new(bytes);
  // Past this, rounding up and the alignment's extra page would wrap around.
  if (bytes > SIZE_MAX - 2 * kHugePageBytes) throw std::bad_alloc();
  const size_t length = page_rounded(bytes);
  void* block = map_aligned(length);
  if (block == nullptr) throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
  // Before the first touch, so that the faults take huge pages; refused
  // where they are off, which leaves ordinary pages. The partial huge page
  // at the end stays in ordinary ones, so no more is resident than used.
  ::madvise(block, length, MADV_HUGEPAGE);
#endif
  return block;
}

void free_large_block(void* block, size_t bytes) noexcept {
  if (bytes < kHugePageBytes) {
    ::operator delete(block);
    return;
  }
  ::munmap(block, page_rounded(bytes));
}

#else  // no mappings of our own: the heap's blocks

void* allocate_large_block(size_t bytes) { return ::operator new(bytes); }

void free_large_block(void* block, size_t) noexcept { ::operator delete(block); }

#endif

}  // namespace tess

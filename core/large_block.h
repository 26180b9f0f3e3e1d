// Blocks for an image's large buffers (an original's bytes, decoded pixels):
// those of a huge page or more get mappings of their own, aligned so that the
// kernel may back them with transparent huge pages, and go back to the system
// when freed. Each such page is one fault instead of 512, and fewer pages to
// unmap. Where huge pages are off or unsupported they are ordinary pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tess {

// At least `bytes` bytes, aligned for any type; throws std::bad_alloc when
// the memory cannot be had, as operator new does.
void* allocate_large_block(size_t bytes);
// Frees a block of allocate_large_block, given the same size.
void free_large_block(void* block, size_t bytes) noexcept;

// The allocator of those blocks. A container's elements added without a
// value (vector::resize) are default-initialised, so bytes are left unset:
// for buffers that a decoder writes whole before anything reads them.
template <typename T>
struct LargeBlockAllocator {
  using value_type = T;

  LargeBlockAllocator() = default;
  template <typename U>
  LargeBlockAllocator(const LargeBlockAllocator<U>&) noexcept {}

  T* allocate(size_t count) {
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_large_block(count * sizeof(T)));
  }
  void deallocate(T* block, size_t count) noexcept { free_large_block(block, count * sizeof(T)); }

  template <typename U>
  void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    std::construct_at(at, std::forward<Args>(args)...);
  }

  template <typename U>
  bool operator==(const LargeBlockAllocator<U>&) const noexcept {
    return true;
  }
};

// An original's bytes as read whole.
using LargeString = std::basic_string<char, std::char_traits<char>, LargeBlockAllocator<char>>;

}  // namespace tess

// Hashing of paths for unordered containers, and the set of paths that the
// loop and its channel keep.
#pragma once

#include <cstddef>
#include <filesystem>
#include <unordered_set>

namespace tess {

struct PathHash {
  size_t operator()(const std::filesystem::path& path) const noexcept {
    return std::filesystem::hash_value(path);
  }
};

using PathSet = std::unordered_set<std::filesystem::path, PathHash>;

}  // namespace tess

// What a vanished directory of the site left in the cache: its counterpart
// below cache_dir, looked up without following links, so that a link planted
// in the cache never leads a removal outside it.
#pragma once

#include <filesystem>
#include <optional>

#include "core/layout.h"

namespace tess {

// cache_dir joined with the key when every component below cache_dir is a
// real directory (no link); none otherwise. cache_dir itself may be a link.
std::optional<std::filesystem::path> cache_counterpart_dir(const std::filesystem::path& cache_dir,
                                                           const SourceKey& key);

// Removes the emptied directories of the tree at `dir` (inside `cache_dir`),
// deepest first, and the parents they leave empty, never through a link.
// Directories that still hold files stay; failures are passed over.
void remove_empty_dirs(const std::filesystem::path& cache_dir, const std::filesystem::path& dir);

}  // namespace tess

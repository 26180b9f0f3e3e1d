// The walk of a directory tree below a site's root that hands every original
// image to a visitor, and the directory listing that the walks of root and of
// the cache share. Best effort: what cannot be listed, named or read is
// passed over in silence.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/layout.h"
#include "core/record.h"

namespace tess {

// One entry of a directory: its name and whether it is a directory itself
// (a link to a directory is not).
struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// The entries of one directory without "." and "..", in listing order;
// `listed` is false when the directory cannot be listed. The entry types come
// from the listing itself, so a name costs no metadata read on the usual
// file systems.
struct DirListing {
  bool listed = false;
  std::vector<DirEntry> entries;
};
DirListing list_directory(const std::filesystem::path& dir);

using ImageVisitor = std::function<void(const SourceKey& key, const FileStat& stat)>;

// Walks `dir` (inside root; `prefix` is its "/"-separated path relative to
// root, empty for root itself) depth first, without following directory
// links, and visits every file the filter accepts.
void visit_images_below(const SourceFilter& filter, const std::filesystem::path& dir,
                        std::string_view prefix, const ImageVisitor& visitor);

}  // namespace tess

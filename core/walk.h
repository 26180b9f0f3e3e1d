// The walk of a directory tree below a site's root that hands every original
// image to a visitor. Best effort: what cannot be listed, named or read is
// passed over in silence.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/layout.h"
#include "core/record.h"

namespace tess {

using ImageVisitor = std::function<void(const SourceKey& key, const FileStat& stat)>;

// Walks `dir` (inside root; `prefix` is its "/"-separated path relative to
// root, empty for root itself) depth first, without following directory
// links, and visits every file the filter accepts.
void visit_images_below(const SourceFilter& filter, const std::filesystem::path& dir,
                        std::string_view prefix, const ImageVisitor& visitor);

}  // namespace tess

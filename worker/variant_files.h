// The files of one original in the cache: its variants and markers written
// beside each other, the files of formats the policy no longer makes
// removed, and everything of a vanished original pruned with its record.
// Every path stays inside the cache; no link there is followed.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/layout.h"
#include "worker/conversion.h"
#include "worker/converter.h"

namespace tess {

// Writes the adopted variants and the markers of the other formats of the
// policy, and removes the files of formats the policy does not make.
// `untouched` lists formats whose files stay as they are.
Status write_variants(const Converter& converter, const SourceKey& key,
                      const std::vector<AdoptedVariant>& adopted, ModifiedTime mtime,
                      std::span<const VariantFormat> untouched = {});
// Writes one variant or (with empty bytes) marker file atomically.
Status write_variant(const Converter& converter, const SourceKey& key,
                     const std::filesystem::path& path, std::string_view bytes, ModifiedTime mtime);

// Removes one variant or marker file of the cache, when it is there.
Status remove_cache_file(const Converter& converter, const std::filesystem::path& path);

// Removes the variants, markers and record of a vanished original; true when
// anything was removed.
Result<bool> prune_image(const Converter& converter, const SourceKey& key);

}  // namespace tess

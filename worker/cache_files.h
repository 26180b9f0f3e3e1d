// The files of the cache as a whole: the reset that empties it, and the
// walks that find the originals behind its variant and marker files and the
// temporary files that killed writers left.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config.h"
#include "core/error.h"
#include "core/files/cache_tree.h"
#include "core/layout.h"
#include "worker/converter.h"

namespace tess {

// Closes the converter's record store, then removes every variant and
// marker, the settings file and the records; gives the number of cache files
// removed. A converter opened afterwards starts from an empty cache.
Result<uint64_t> reset_cache(Converter converter);

// What one walk of the cache finds outside its hidden directories.
struct CacheScan {
  // The keys of the originals behind the variant and marker files, in walk
  // order, each once.
  std::vector<SourceKey> originals;
  // The temporary files of write_atomic.
  std::vector<std::filesystem::path> temp_files;
};
// Walks the cache below `dir`, whose key prefix is `prefix`, once, in
// listing order, from the base's directory without following a link (see
// walk_below); on more than one of `threads` (`wanted` is then called from
// all of them), in no fixed order. When `wanted` is given, the originals
// whose key texts it refuses are left out before they are parsed.
CacheScan scan_cache(const Config& config, const TreeBase& base,
                     const std::filesystem::path& dir, std::string_view prefix,
                     const std::function<bool(std::string_view key_text)>& wanted = {},
                     size_t threads = 1);

// The originals of scan_cache over the whole cache, as its path names it.
std::vector<SourceKey> list_cached_originals(const Config& config);
// The same below one directory of the converter's cache, whose key prefix
// is `prefix`; nothing when a link is met on the way.
std::vector<SourceKey> list_cached_originals_below(const Converter& converter,
                                                   const std::filesystem::path& dir,
                                                   std::string_view prefix);

// Told each variant or marker file found, with whether it is a marker.
using CacheFileRemover = std::function<Status(const std::filesystem::path& file, bool marker)>;

// Hands each variant or marker file under the directory of the base to the
// remover, walked from the base (see walk_below); the first error stops the
// walk.
Status remove_cache_files(const TreeBase& base, const std::filesystem::path& dir,
                          const std::vector<std::string>& extensions,
                          const CacheFileRemover& remover);

// Removes those of the temporary files found by scan_cache whose status last
// changed before `cutoff` (left by a process killed while writing), and
// nothing else: no link, nothing outside the cache. Gives how many were
// removed.
uint64_t remove_stale_temp_files(const Converter& converter,
                                 const std::vector<std::filesystem::path>& temp_files,
                                 std::chrono::system_clock::time_point cutoff);

}  // namespace tess

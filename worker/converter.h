// The conversion worker of one site, opened: the settings, the image filter,
// the free-space guard, the record store and the encode entry that every
// conversion reads, plus the site lock and the walks over the cache
// directory that find variant and marker files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/codec.h"
#include "core/config/config.h"
#include "core/disk.h"
#include "core/error.h"
#include "core/files.h"
#include "core/layout.h"
#include "core/lock.h"
#include "core/log/logger.h"
#include "core/record_store.h"
#include "core/walk.h"

namespace tess {

// The site lock file: "worker.lock" in the state directory.
std::filesystem::path site_lock_path(const Config& config);

// Takes the site lock; a live holder is the Locked error. When the heartbeat
// later finds the lock taken over, "lock.lost" is logged once and the
// lock's lost() turns true; the logger must outlive the lock.
Result<SiteLock> acquire_site_lock(const Config& config, Logger& logger);

// The encode entry: one original's bytes to one variant format.
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual CodecResult<EncodedVariant> convert_bytes(VariantFormat format, ByteView bytes) const = 0;
};

// The encoder that hands every original to the codec with the site's settings.
std::shared_ptr<const Encoder> codec_encoder(const Config& config);

// The canonical form of root. A site may re-point root (a symbolic link to
// the current release), so it is resolved again at the start of every
// inventory and before an original is refused as lying outside it.
class CanonicalRoot {
 public:
  explicit CanonicalRoot(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path get() const;
  // Resolves root again; on failure the last good value is kept.
  Result<std::filesystem::path> refresh(const std::filesystem::path& root) const;

 private:
  mutable std::mutex mutex_;
  mutable std::filesystem::path path_;
};

// Root made canonical; the Configuration error "root {}: {}" when it cannot be.
Result<std::filesystem::path> canonical_root_of(const std::filesystem::path& root);

// Shared read-only by the loop thread and all inventory workers. It owns the
// site's open record store, so it moves but is never copied: a reset
// consumes it, and no copy can keep the store open behind a reset.
struct Converter {
  Converter() = default;
  Converter(Converter&&) = default;
  Converter& operator=(Converter&&) = default;
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  Config config;
  DiskMonitor disk_monitor;
  SourceFilter source_filter;
  std::shared_ptr<const CanonicalRoot> canonical_root;
  std::optional<std::string> store_error;
  std::optional<std::pair<std::string, std::string>> stale_conversion;  // (recorded, current)
  DirOptions cache_dir_options;
  DirOptions state_dir_options;
  std::optional<RecordStore> store;
  std::shared_ptr<const Encoder> encoder;  // the one open_converter was given
  std::shared_ptr<Logger> logger;
};

// Checks the file systems, prepares the state and cache directories, compares
// the settings file and opens the record store. `watcher` words the
// "config.stale" reason for the watcher, which resets the cache itself.
// Without an `encoder`, conversions go to the codec with the site's settings.
Result<Converter> open_converter(Config config, std::shared_ptr<Logger> logger, bool watcher,
                                 std::shared_ptr<const Encoder> encoder = nullptr);
Result<Converter> open_watch_converter(Config config, std::shared_ptr<Logger> logger);

// Why the cache must be rebuilt; present exactly when the conversion
// settings changed.
std::optional<std::string> conversion_reset_reason(const Converter& converter);

// Closes the converter's record store, then removes every variant and
// marker, the settings file and the records; gives the number of cache files
// removed. A converter opened afterwards starts from an empty cache.
Result<uint64_t> reset_cache(Converter converter);

// Logs the error under the event its kind names, and hands it back.
CoreError log_error_by_kind(Logger& logger, CoreError error);

// What one walk of the cache finds outside its hidden directories.
struct CacheScan {
  // The keys of the originals behind the variant and marker files, in walk
  // order, each once.
  std::vector<SourceKey> originals;
  // The temporary files of write_atomic.
  std::vector<std::filesystem::path> temp_files;
};
// Walks the cache below `dir`, whose key prefix is `prefix`, once. When
// `wanted` is given, the originals whose key texts it refuses are left out
// before they are parsed.
CacheScan scan_cache(const Config& config, const std::filesystem::path& dir,
                     std::string_view prefix,
                     const std::function<bool(std::string_view key_text)>& wanted = {});

// The originals of scan_cache over the whole cache.
std::vector<SourceKey> list_cached_originals(const Config& config);
// The same below one directory of the cache, whose key prefix is `prefix`.
std::vector<SourceKey> list_cached_originals_below(const Config& config, const std::filesystem::path& dir,
                                                   std::string_view prefix);

// Told each variant or marker file found, with whether it is a marker.
using CacheFileRemover = std::function<Status(const std::filesystem::path& file, bool marker)>;

// Hands each variant or marker file under the directory to the remover; the
// first error stops the walk.
Status remove_cache_files(const std::filesystem::path& dir,
                          const std::vector<std::string>& extensions,
                          const CacheFileRemover& remover);

// Removes those of the temporary files found by scan_cache that were last
// modified before `cutoff` (left by a process killed while writing), and
// nothing else: no link, nothing outside the cache. Gives how many were
// removed.
uint64_t remove_stale_temp_files(const Config& config,
                                 const std::vector<std::filesystem::path>& temp_files,
                                 std::chrono::system_clock::time_point cutoff);

}  // namespace tess

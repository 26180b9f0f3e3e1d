// The conversion worker of one site, opened: the settings, the image filter,
// the free-space guard, the record store and the encode entry that every
// conversion reads.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "codec/codec.h"
#include "core/config/config.h"
#include "core/disk.h"
#include "core/error.h"
#include "core/files/cache_tree.h"
#include "core/files/directories.h"
#include "core/layout.h"
#include "core/log/logger.h"
#include "core/record_store.h"

namespace tess {

// The encode entry: one original's bytes to one variant format. on_decoded
// (when set) may be called once the bytes are read no more.
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual CodecResult<EncodedVariant> convert_bytes(VariantFormat format, ByteView bytes,
                                                    const OnDecoded& on_decoded) const = 0;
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
  // cache_dir as the open found it: every write and removal in the cache
  // goes through it, so a link or directory put in its place later is not used.
  TreeBase cache_base;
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

// Logs the error under the event its kind names, and hands it back.
CoreError log_error_by_kind(Logger& logger, CoreError error);

}  // namespace tess

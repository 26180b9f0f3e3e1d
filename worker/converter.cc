/*
 * Opens the converter of a site step by step: the file systems, root and exclude patterns are
 * checked first, then the settings are compared, the directories made and the record store opened,
 * and the Converter is filled in last from the local results. A failing step returns its error at
 * once, except a record store that will not open, which leaves a converter without records.
 * Changed conversion settings do not fail the open either; the pair kept in stale_conversion lets
 * conversion_reset_reason build the message later. CanonicalRoot guards its path with a mutex,
 * since it can be refreshed while other threads read it.
 */
#include "worker/converter.h"

#include <system_error>
#include <vector>

#include "core/config/path_text.h"
#include "core/log/events.h"
#include "core/state.h"
#include "core/users.h"

namespace tess {

namespace fs = std::filesystem;

namespace {

class CodecEncoder final : public Encoder {
 public:
  explicit CodecEncoder(const Config& config) : config_(config) {
    options_.max_pixels = config.max_pixels;
    options_.max_frames = config.max_frames;
    options_.avif_threads = config.avif.threads;
    options_.encoder_threads = true;
    options_.icc = config.icc;
  }

  CodecResult<EncodedVariant> convert_bytes(VariantFormat format, ByteView bytes,
                                            const OnDecoded& on_decoded) const override {
    if (format == VariantFormat::Avif) {
      return encode_avif_file(bytes, config_.avif.preset, config_.avif.quality, options_,
                              on_decoded);
    }
    // The bytes decide, not the file name: with lossless_png on, a JPEG named a.png still gets a
    // lossy webp.
    const bool lossless = config_.webp.lossless_png && sniff_format(bytes) == InputFormat::Png;
    return encode_webp_file(bytes, lossless, config_.webp.quality, options_, on_decoded);
  }

 private:
  // A copy, so the encoder can outlive the Config it was built from.
  Config config_;
  CodecOptions options_;
};

Result<DirOptions> cache_dir_options_of(const Config& config) {
  DirOptions options{std::nullopt, config.file_mode, config.dir_mode};
  // On Windows a configured group is not looked up, and the options carry none.
  if (config.group && kBuildPlatform != Platform::Windows) {
    auto gid = lookup_group(*config.group);
    if (!gid) return std::unexpected(std::move(gid.error()));
    options.group = *gid;
  }
  return options;
}

}  // namespace

std::shared_ptr<const Encoder> codec_encoder(const Config& config) {
  return std::make_shared<CodecEncoder>(config);
}

fs::path CanonicalRoot::get() const {
  std::lock_guard lock(mutex_);
  return path_;
}

// Resolves before taking the lock, so a slow file system does not hold up get(). When two
// refreshes overlap, the one that locks last sets the path.
Result<fs::path> CanonicalRoot::refresh(const fs::path& root) const {
  auto resolved = canonical_root_of(root);
  if (resolved) {
    std::lock_guard lock(mutex_);
    path_ = *resolved;
  }
  return resolved;
}

Result<fs::path> canonical_root_of(const fs::path& root) {
  std::error_code error;
  fs::path resolved = fs::canonical(root, error);
  if (error) {
    return std::unexpected(CoreError::configuration("root " + display_path(root) + ": " +
                                                    os_error_text(error.value())));
  }
  return resolved;
}

CoreError log_error_by_kind(Logger& logger, CoreError error) {
  const Event* event = nullptr;
  switch (error.kind) {
    case ErrorKind::RecordDatabase: event = &events::kStoreError; break;
    case ErrorKind::Io: event = &events::kFsError; break;
    case ErrorKind::StateMismatch: event = &events::kStateMismatch; break;
    case ErrorKind::UnknownLayout: event = &events::kCacheLayout; break;
    // Other kinds, such as Configuration, go back to the caller without a log line.
    default: return error;
  }
  log_to(logger, *event, {{"error", fmt_core_error(error)}});
  return error;
}

Result<Converter> open_converter(Config config, std::shared_ptr<Logger> logger, bool watcher,
                                 std::shared_ptr<const Encoder> encoder) {
  for (const fs::path* dir : {&config.cache_dir, &config.state_dir}) {
    if (auto local = require_local_filesystem(*dir); !local) {
      return std::unexpected(std::move(local.error()));
    }
  }
  auto root = canonical_root_of(config.root);
  if (!root) return std::unexpected(std::move(root.error()));
  SourceFilter filter = build_source_filter(config);
  if (filter.exclude_failure) {
    return std::unexpected(CoreError::configuration(*filter.exclude_failure));
  }
  // Logs by kind before returning. The root and exclude errors above and the group error below are
  // returned directly instead.
  auto fail = [&](CoreError error) {
    return std::unexpected(log_error_by_kind(*logger, std::move(error)));
  };

  // Comes before create_dirs and write_state_settings, so an error here ends the open before
  // either has run.
  auto check = check_state_settings(config);
  if (!check) return fail(std::move(check.error()));
  auto cache_options = cache_dir_options_of(config);
  if (!cache_options) return std::unexpected(std::move(cache_options.error()));
  const DirOptions state_options = state_dir_options();
  if (auto made = create_dirs(config.state_dir, state_options); !made) {
    return fail(std::move(made.error()));
  }
  if (auto made = create_dirs(config.cache_dir, *cache_options); !made) {
    return fail(std::move(made.error()));
  }
  // Needs the directory to exist, so it follows create_dirs.
  auto cache_base = TreeBase::pinned(config.cache_dir);
  if (!cache_base) return fail(std::move(cache_base.error()));

  std::optional<std::pair<std::string, std::string>> stale;
  if (check->kind == StateCheck::Kind::NoSettings) {
    if (auto written = write_state_settings(config); !written) {
      return fail(std::move(written.error()));
    }
  } else if (check->kind == StateCheck::Kind::ConversionChanged) {
    // The settings file is not rewritten here, so another open before a reset finds the same
    // change again.
    stale.emplace(check->recorded, check->current);
    const std::string reason =
        watcher ? describe_conversion_change(*check).value_or("") +
                      "; resetting the cache and converting again"
                : describe_conversion_change_reset(*check).value_or("");
    log_to(*logger, events::kConfigStale, {{"reason", reason}});
  }

  std::optional<RecordStore> store;
  std::optional<std::string> store_error;
  if (config.records != Records::Off) {
    auto opened = open_record_store(config);
    if (opened) {
      store = std::move(*opened);
    } else {
      // Not fatal: store stays empty and store_error keeps the text that is logged. With records
      // off both stay empty and nothing is logged.
      store_error = fmt_core_error(opened.error());
      log_to(*logger, events::kStoreError, {{"error", *store_error}});
    }
  }

  Converter converter;
  converter.disk_monitor = new_disk_monitor(config);
  converter.source_filter = std::move(filter);
  converter.canonical_root = std::make_shared<CanonicalRoot>(std::move(*root));
  converter.store_error = std::move(store_error);
  converter.stale_conversion = std::move(stale);
  converter.cache_base = std::move(*cache_base);
  converter.cache_dir_options = *cache_options;
  converter.state_dir_options = state_options;
  converter.store = std::move(store);
  // Reads config, so it has to run before config is moved into the converter below.
  converter.encoder = encoder ? std::move(encoder) : codec_encoder(config);
  converter.logger = std::move(logger);
  converter.config = std::move(config);
  return converter;
}

Result<Converter> open_watch_converter(Config config, std::shared_ptr<Logger> logger) {
  return open_converter(std::move(config), std::move(logger), true);
}

// Refills a StateCheck from the kept pair. The text is the batch wording, even when open_converter
// logged the watcher's.
std::optional<std::string> conversion_reset_reason(const Converter& converter) {
  if (!converter.stale_conversion) return std::nullopt;
  StateCheck check;
  check.kind = StateCheck::Kind::ConversionChanged;
  check.recorded = converter.stale_conversion->first;
  check.current = converter.stale_conversion->second;
  return describe_conversion_change_reset(check);
}

}  // namespace tess

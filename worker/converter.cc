#include "worker/converter.h"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <unordered_set>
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

  CodecResult<EncodedVariant> convert_bytes(VariantFormat format, ByteView bytes) const override {
    if (format == VariantFormat::Avif) {
      return encode_avif_file(bytes, config_.avif.preset, config_.avif.quality, options_);
    }
    const bool lossless = config_.webp.lossless_png && sniff_format(bytes) == InputFormat::Png;
    return encode_webp_file(bytes, lossless, config_.webp.quality, options_);
  }

 private:
  Config config_;
  CodecOptions options_;
};

Result<DirOptions> cache_dir_options_of(const Config& config) {
  DirOptions options{std::nullopt, config.file_mode, config.dir_mode};
  if (config.group && kBuildPlatform != Platform::Windows) {
    auto gid = lookup_group(*config.group);
    if (!gid) return std::unexpected(std::move(gid.error()));
    options.group = *gid;
  }
  return options;
}

std::vector<std::string> lower_extensions(const std::vector<std::string>& extensions) {
  std::vector<std::string> lower = extensions;
  for (std::string& extension : lower) {
    std::ranges::transform(extension, extension.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
  }
  return lower;
}

}  // namespace

fs::path site_lock_path(const Config& config) { return config.state_dir / "worker.lock"; }

Result<SiteLock> acquire_site_lock(const Config& config, Logger& logger) {
  if (auto made = create_dirs(config.state_dir, state_dir_options()); !made) {
    return std::unexpected(std::move(made.error()));
  }
  const fs::path lock_path = site_lock_path(config);
  LockOutcome outcome = acquire_lock_file(lock_path, std::nullopt, state_dir_options(),
                                          std::chrono::system_clock::now());
  if (auto* held = std::get_if<LockHeld>(&outcome)) {
    return std::unexpected(
        CoreError::locked(display_path(lock_path), describe_lock_holder(held->holder)));
  }
  if (auto* failed = std::get_if<LockFailed>(&outcome)) return std::unexpected(failed->error);
  SiteLock lock = std::move(std::get<LockAcquired>(outcome).lock);
  if (const auto& taken = lock.taken_over()) {
    log_to(logger, events::kLockStale,
           {{"lock", display_path(lock_path)}, {"holder", describe_lock_holder(taken->first)}},
           "took over " + display_path(lock_path) + " (" + taken->second + ")");
  }
  lock.on_lost([&logger, lock_text = display_path(lock_path)](const LockHolder& holder) {
    const std::string holder_text = describe_lock_holder(holder);
    log_to(logger, events::kLockLost, {{"lock", lock_text}, {"holder", holder_text}},
           lock_text + " was taken over by " + holder_text);
  });
  return lock;
}

std::shared_ptr<const Encoder> codec_encoder(const Config& config) {
  return std::make_shared<CodecEncoder>(config);
}

fs::path CanonicalRoot::get() const {
  std::lock_guard lock(mutex_);
  return path_;
}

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
  auto fail = [&](CoreError error) {
    return std::unexpected(log_error_by_kind(*logger, std::move(error)));
  };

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

  std::optional<std::pair<std::string, std::string>> stale;
  if (check->kind == StateCheck::Kind::NoSettings) {
    if (auto written = write_state_settings(config); !written) {
      return fail(std::move(written.error()));
    }
  } else if (check->kind == StateCheck::Kind::ConversionChanged) {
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
  converter.cache_dir_options = *cache_options;
  converter.state_dir_options = state_options;
  converter.store = std::move(store);
  converter.encoder = encoder ? std::move(encoder) : codec_encoder(config);
  converter.logger = std::move(logger);
  converter.config = std::move(config);
  return converter;
}

Result<Converter> open_watch_converter(Config config, std::shared_ptr<Logger> logger) {
  return open_converter(std::move(config), std::move(logger), true);
}

std::optional<std::string> conversion_reset_reason(const Converter& converter) {
  if (!converter.stale_conversion) return std::nullopt;
  StateCheck check;
  check.kind = StateCheck::Kind::ConversionChanged;
  check.recorded = converter.stale_conversion->first;
  check.current = converter.stale_conversion->second;
  return describe_conversion_change_reset(check);
}

Result<uint64_t> reset_cache(Converter converter) {
  converter.store.reset();  // records/ is removed below
  const Config& config = converter.config;
  if (auto check = check_state_settings(config);
      !check && check.error().kind != ErrorKind::UnknownLayout) {
    return std::unexpected(std::move(check.error()));
  }
  uint64_t removed = 0;
  auto remover = [&](const fs::path& file, bool) -> Status {
    auto gone = remove_file_below(config.cache_dir, file);
    if (!gone) return std::unexpected(std::move(gone.error()));
    ++removed;
    return {};
  };
  if (auto walked = remove_cache_files(config.cache_dir, lower_extensions(config.extensions),
                                       remover);
      !walked) {
    return std::unexpected(std::move(walked.error()));
  }
  if (auto gone = remove_if_exists(settings_path(config.state_dir)); !gone) {
    return std::unexpected(std::move(gone.error()));
  }
  const fs::path records = records_dir(config.state_dir);
  std::error_code error;
  if (fs::exists(records, error)) fs::remove_all(records, error);
  if (error) return std::unexpected(CoreError::io(display_path(records), error.value()));
  return removed;
}

CacheScan scan_cache(const Config& config, const fs::path& dir, std::string_view prefix,
                     const std::function<bool(std::string_view)>& wanted) {
  CacheScan scan;
  // A key's files all lie in one directory, whose entries the walk hands
  // over together, so duplicates are found there. Hidden directories are
  // left alone: neither variants nor temporary files are written there.
  std::string seen_prefix;
  std::unordered_set<std::string> seen;
  walk_tree(
      dir, prefix, [](const WalkEntry& entry) { return !entry.name.starts_with('.'); },
      [&](const WalkEntry& entry) {
        if (entry.name.starts_with('.')) {
          if (is_temp_name(entry.name)) scan.temp_files.push_back(entry.path());
          return true;
        }
        auto original = cached_original_name(entry.name, config.extensions);
        if (!original) return true;
        const std::string relative =
            entry.prefix.empty() ? *original : std::string(entry.prefix) + "/" + *original;
        if (wanted && !wanted(relative)) return true;
        auto key = parse_source_key(relative);
        if (!key) return true;
        if (entry.prefix != seen_prefix) {
          seen_prefix = entry.prefix;
          seen.clear();
        }
        if (seen.insert(key->text()).second) scan.originals.push_back(std::move(*key));
        return true;
      });
  return scan;
}

std::vector<SourceKey> list_cached_originals(const Config& config) {
  return scan_cache(config, config.cache_dir, "").originals;
}

std::vector<SourceKey> list_cached_originals_below(const Config& config, const fs::path& dir,
                                                   std::string_view prefix) {
  return scan_cache(config, dir, prefix).originals;
}

Status remove_cache_files(const fs::path& dir, const std::vector<std::string>& extensions,
                          const CacheFileRemover& remover) {
  Status status;
  walk_tree(
      dir, "", [](const WalkEntry&) { return true; },
      [&](const WalkEntry& entry) {
        std::string name(entry.name);
        std::ranges::transform(name, name.begin(),
                               [](unsigned char c) { return char(std::tolower(c)); });
        if (!cached_original_name(name, extensions)) return true;
        status = remover(entry.path(), name.ends_with(".none"));
        return status.has_value();
      });
  return status;
}

uint64_t remove_stale_temp_files(const Config& config, const std::vector<fs::path>& temp_files,
                                 std::chrono::system_clock::time_point cutoff) {
  uint64_t removed = 0;
  for (const fs::path& file : temp_files) {
    auto gone = remove_file_older_below(config.cache_dir, file, cutoff);
    if (gone && *gone) ++removed;
  }
  return removed;
}

}  // namespace tess

#include "worker/process_image.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>

#include "core/config/fingerprint.h"
#include "core/config/path_text.h"
#include "core/log/events.h"
#include "core/record_store.h"

namespace tess {

namespace fs = std::filesystem;

namespace {

constexpr std::array<VariantFormat, 1> kWebpOnly{VariantFormat::Webp};
constexpr std::array<VariantFormat, 1> kAvifOnly{VariantFormat::Avif};
constexpr std::array<VariantFormat, 2> kAvifThenWebp{VariantFormat::Avif, VariantFormat::Webp};
constexpr std::array<VariantFormat, 2> kAllFormats{VariantFormat::Webp, VariantFormat::Avif};

bool contains(std::span<const VariantFormat> formats, VariantFormat format) {
  return std::ranges::find(formats, format) != formats.end();
}

const std::optional<Outcome>& outcome_of(const Record& record, VariantFormat format) {
  return format == VariantFormat::Webp ? record.webp : record.avif;
}

// Seconds equal, and nanoseconds too unless either side has none.
bool same_time(int64_t a_sec, uint32_t a_nsec, int64_t b_sec, uint32_t b_nsec) {
  return a_sec == b_sec && (a_nsec == 0 || b_nsec == 0 || a_nsec == b_nsec);
}

bool file_current(const fs::path& path, int64_t seconds, uint32_t nanoseconds) {
  const auto stat = read_file_stat(path);
  return stat && same_time(stat->mtime, stat->mtime_nsec, seconds, nanoseconds);
}

bool has_every_outcome(const Record& record, std::span<const VariantFormat> formats) {
  return std::ranges::all_of(formats, [&](VariantFormat f) { return outcome_of(record, f).has_value(); });
}

// Whether the record describes the original as it is now.
bool record_matches(const Record& record, const FileStat& stat, const Config& config) {
  if (!has_every_outcome(record, policy_formats(config.policy))) return false;
  if (record.source.size != stat.size ||
      !same_time(record.source.mtime, record.source.mtime_nsec, stat.mtime, stat.mtime_nsec)) {
    return false;
  }
  return !config.compare_inode ||
         (record.source.inode == stat.inode && record.source.device == stat.device);
}

void log_store_error(const Converter& converter, const CoreError& error) {
  log_to(*converter.logger, events::kStoreError, {{"error", fmt_core_error(error)}});
}

// The original of one conversion, opened at most once: whatever is read of
// it comes from that one descriptor, so a link switched after the looks by
// name cannot make another file's bytes pass for it.
struct Original {
  std::optional<OpenFile> file;        // open, unchanged, inside root, not read yet
  std::optional<std::string> refusal;  // why not: outside root, or the system's error
  bool environment = false;            // the refusal is the machine's fault
  bool changed = false;                // the descriptor shows another file than `stat`
  std::optional<std::string> bytes;
};

// Whether the opened file lies inside root as root resolves now.
Result<bool> opened_inside_root(const Converter& converter, const OpenFile& file) {
  auto inside = opened_file_inside(file, converter.canonical_root->get());
  if (!inside || *inside) return inside;
  const auto root = converter.canonical_root->refresh(converter.config.root);
  if (!root) return false;
  return opened_file_inside(file, *root);
}

Original open_original(const Converter& converter, const fs::path& path, const FileStat& stat) {
  Original original;
  auto opened = open_regular_file(path);
  if (!opened) {
    original.refusal = opened.error().message;
    original.environment = true;
    return original;
  }
  if (!same_file_identity(opened->stat, stat)) {
    original.changed = true;
    return original;
  }
  auto inside = opened_inside_root(converter, *opened);
  if (!inside) {
    original.refusal = inside.error().message;
    original.environment = true;
  } else if (!*inside) {
    original.refusal = "the original resolves outside root";
  } else {
    original.file = std::move(*opened);
  }
  return original;
}

// The original, opened on its first use and read at most once.
class LazyOriginal {
 public:
  LazyOriginal(const Converter& converter, const fs::path& path, const FileStat& stat)
      : converter_(converter), path_(path), stat_(stat) {}

  Original& get() {
    if (!original_) original_ = open_original(converter_, path_, stat_);
    return *original_;
  }

  // Reads the bytes unless they are read already; false when they cannot be
  // (the refusal then tells why).
  bool read() {
    Original& original = get();
    if (original.bytes) return true;
    if (!original.file) return false;
    auto bytes = read_open_file(*original.file, path_);
    original.file.reset();
    if (!bytes) {
      original.refusal = bytes.error().message;
      original.environment = true;
      return false;
    }
    original.bytes = std::move(*bytes);
    return true;
  }

 private:
  const Converter& converter_;
  const fs::path& path_;
  const FileStat& stat_;
  std::optional<Original> original_;
};

ByteView byte_view(std::string_view bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count());
}

std::string percent_text(uint64_t before, uint64_t after) {
  const double percent =
      before == 0 ? 0.0 : (double(after) - double(before)) / double(before) * 100.0;
  char text[64];
  std::snprintf(text, sizeof text, "%+.1f", percent);
  return std::string_view(text) == "-0.0" ? "+0.0" : text;
}

std::string join_notes(const std::vector<std::string>& notes) {
  std::string text;
  for (const std::string& note : notes) {
    if (!text.empty()) text += ',';
    text += note;
  }
  return text;
}

// Removes the directories above the key's files that the removal emptied,
// up to the cache directory itself.
void remove_emptied_dirs(const Converter& converter, const SourceKey& key) {
  const fs::path& cache_dir = converter.config.cache_dir;
  const fs::path dir = variant_path(key, cache_dir, VariantFormat::Webp).parent_path();
  remove_empty_dirs_below(cache_dir, dir);
}

Status remove_cache_file(const Converter& converter, const fs::path& path) {
  auto removed = remove_file_below(converter.config.cache_dir, path);
  if (!removed) return std::unexpected(std::move(removed.error()));
  return {};
}

// The unchanged-content refresh: a touched original whose bytes are those
// of its record only gets the new times. None when the refresh does not apply.
std::optional<ImageResult> try_refresh(const Converter& converter, const SourceKey& key,
                                       const fs::path& path, const FileStat& stat,
                                       LazyOriginal& original) {
  const Config& config = converter.config;
  const auto formats = policy_formats(config.policy);
  auto found = get_record(*converter.store, key.text());
  if (!found || !*found) return std::nullopt;
  Record record = std::move(**found);
  if (!record.digest || record.source.size != stat.size || !has_every_outcome(record, formats)) {
    return std::nullopt;
  }
  std::vector<fs::path> files;
  for (VariantFormat format : formats) {
    const bool adopted = outcome_of(record, format)->result == OutcomeKind::Adopted;
    fs::path file = adopted ? variant_path(key, config.cache_dir, format)
                            : marker_path(key, config.cache_dir, format);
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(file, error))) return std::nullopt;
    files.push_back(std::move(file));
  }
  if (!original.read()) return std::nullopt;
  if (conversion_digest(config, *original.get().bytes) != *record.digest) return std::nullopt;
  const auto again = read_file_stat(path);
  if (!again || !same_file_identity(*again, stat)) return std::nullopt;

  for (const fs::path& file : files) {
    if (auto set = set_mtime_below(config.cache_dir, file, to_modified_time(stat)); !set) {
      log_to(*converter.logger, events::kFsError,
                 {{"path", key.text()}, {"error", set.error().message}});
      return std::move(set.error());
    }
  }
  record.source = stat;
  if (auto put = put_record(*converter.store, key.text(), record); !put) {
    log_store_error(converter, put.error());
  }
  log_to(*converter.logger, events::kConvertUnchanged, {{"path", key.text()}});
  return ImageFresh{};
}

// Why no format can be converted, when something refuses the original as a
// whole: its place, its size or a failed read (which is the machine's fault).
// `changed`: the original is another file than the one first looked at.
struct PreCheck {
  std::optional<std::string> text;
  bool environment = false;
  bool changed = false;
};

PreCheck pre_check(const Converter& converter, const FileStat& stat, LazyOriginal& original) {
  const Original& opened = original.get();
  if (opened.changed) return {std::nullopt, false, true};
  if (opened.refusal) return {opened.refusal, opened.environment};
  if (auto limit = check_size_limits(stat.size, converter.config)) return {std::move(limit)};
  if (!original.read()) return {original.get().refusal, true};
  return {};
}

Outcome outcome_of_text(const std::string& text) {
  return text.size() >= 5 && text.starts_with("size ") ? Outcome::unsupported(text)
                                                       : Outcome::failed(text);
}

void add_notes(Record& record, const std::vector<Note>& notes) {
  for (const Note& note : notes) {
    std::string text = note_text(note);
    if (std::ranges::find(record.notes, text) == record.notes.end()) {
      record.notes.push_back(std::move(text));
    }
  }
}

}  // namespace

Result<bool> original_gone(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return !S_ISREG(st.st_mode);
  if (errno == ENOENT || errno == ENOTDIR) return true;
  return std::unexpected(CoreError::io(display_path(path), errno));
}

std::span<const VariantFormat> policy_formats(Policy policy) {
  switch (policy) {
    case Policy::Avif: return kAvifOnly;
    case Policy::Smallest: return kAvifThenWebp;
    case Policy::Webp: break;
  }
  return kWebpOnly;
}

std::optional<std::string> check_size_limits(uint64_t size, const Config& config) {
  if (config.min_size != 0 && size <= config.min_size) {
    return "size " + std::to_string(size) + " bytes is at or below min_size (" +
           size_text(config.min_size) + ")";
  }
  if (config.max_size != 0 && size > config.max_size) {
    return "size " + std::to_string(size) + " bytes is above max_size (" +
           size_text(config.max_size) + ")";
  }
  return std::nullopt;
}

std::string conversion_digest(const Config& config, std::string_view bytes) {
  const std::string head = conversion_fingerprint(config) + "\n";
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) throw std::bad_alloc();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  EVP_DigestUpdate(context, head.data(), head.size());
  EVP_DigestUpdate(context, bytes.data(), bytes.size());
  EVP_DigestFinal_ex(context, digest.data(), &length);
  EVP_MD_CTX_free(context);
  return hex_prefix(std::span<const uint8_t>(digest.data(), length), length);
}

bool variants_current(const Converter& converter, const SourceKey& key, int64_t seconds,
                      uint32_t nanoseconds) {
  const fs::path& cache_dir = converter.config.cache_dir;
  return std::ranges::all_of(policy_formats(converter.config.policy), [&](VariantFormat format) {
    return file_current(variant_path(key, cache_dir, format), seconds, nanoseconds) ||
           file_current(marker_path(key, cache_dir, format), seconds, nanoseconds);
  });
}

bool same_file_identity(const FileStat& a, const FileStat& b) {
  return a.size == b.size && same_time(a.mtime, a.mtime_nsec, b.mtime, b.mtime_nsec) &&
         a.inode == b.inode && a.device == b.device;
}

Status write_variant(const Converter& converter, const SourceKey& key, const fs::path& path,
                     std::string_view bytes, ModifiedTime mtime) {
  const fs::path& cache_dir = converter.config.cache_dir;
  if (auto made = create_dirs_below(cache_dir, path.parent_path(), converter.cache_dir_options);
      !made) {
    return made;
  }
  WriteOptions options;
  options.dir_options = converter.cache_dir_options;
  options.bytes = bytes;
  options.mtime = mtime;
  options.retry_notifier = [&](const CoreError& error, std::chrono::milliseconds wait) {
    log_to(*converter.logger, events::kConvertRetry,
               {{"path", key.text()},
                {"error", error.message},
                {"wait_ms", uint64_t(wait.count())}});
  };
  auto written = write_atomic_below(cache_dir, path, options);
  if (!written) {
    log_to(*converter.logger, events::kConvertFailed,
               {{"path", key.text()},
                {"error", "could not replace: " + fmt_core_error(written.error())}});
  }
  return written;
}

Status write_variants(const Converter& converter, const SourceKey& key,
                      const std::vector<AdoptedVariant>& adopted, ModifiedTime mtime,
                      std::span<const VariantFormat> untouched) {
  const fs::path& cache_dir = converter.config.cache_dir;
  auto remove = [&](const fs::path& path) { return remove_cache_file(converter, path); };
  const auto formats = policy_formats(converter.config.policy);
  for (VariantFormat format : formats) {
    if (contains(untouched, format)) continue;
    const fs::path variant = variant_path(key, cache_dir, format);
    const fs::path marker = marker_path(key, cache_dir, format);
    auto entry = std::ranges::find(adopted, format, &AdoptedVariant::format);
    const bool kept = entry != adopted.end();
    if (auto written = write_variant(converter, key, kept ? variant : marker,
                                     kept ? std::string_view(entry->bytes) : std::string_view(),
                                     mtime);
        !written) {
      return written;
    }
    if (auto removed = remove(kept ? marker : variant); !removed) return removed;
  }
  for (VariantFormat format : kAllFormats) {
    if (contains(formats, format)) continue;
    for (const fs::path& path :
         {variant_path(key, cache_dir, format), marker_path(key, cache_dir, format)}) {
      if (auto removed = remove(path); !removed) return removed;
    }
  }
  return {};
}

Result<bool> prune_image(const Converter& converter, const SourceKey& key) {
  const fs::path& cache_dir = converter.config.cache_dir;
  bool any = false;
  for (VariantFormat format : kAllFormats) {
    for (const fs::path& path :
         {variant_path(key, cache_dir, format), marker_path(key, cache_dir, format)}) {
      auto removed = remove_file_below(cache_dir, path);
      if (!removed) return std::unexpected(std::move(removed.error()));
      any = any || *removed;
    }
  }
  if (any) remove_emptied_dirs(converter, key);
  if (converter.store) {
    auto deleted = delete_record(*converter.store, key.text());
    if (!deleted) {
      log_store_error(converter, deleted.error());
    } else {
      any = any || *deleted;
    }
  }
  return any;
}

CodecResult<EncodedVariant> convert_bytes(const Converter& converter, VariantFormat format,
                                          ByteView bytes) {
  return converter.encoder->convert_bytes(format, bytes);
}

bool is_environment_failure(const CodecError& error) {
  constexpr std::string_view kOutOfMemory = "out of memory";
  const auto lower = [](unsigned char c) { return char(std::tolower(c)); };
  std::string text = error.text;
  std::ranges::transform(text, text.begin(), lower);
  return text.find(kOutOfMemory) != std::string::npos;
}

void log_outcomes(const Converter& converter, const SourceKey& key, const Record& record,
                  const TimingList& timings, bool smallest_rejected) {
  for (const auto& [format, ms] : timings) {
    const auto& outcome = outcome_of(record, format);
    if (!outcome) continue;
    const std::string name(format_name(format));
    const std::string result(outcome_name(outcome->result));
    LogEvent event = make_log_event(events::kConvertDone);
    std::string message;
    switch (outcome->result) {
      case OutcomeKind::Adopted:
      case OutcomeKind::Rejected: {
        event.with("bytes_before", record.source.size).with("bytes_after", outcome->size);
        message = key.text() + " " + name + "=" + result + " " +
                  std::to_string(record.source.size) + "\u2192" + std::to_string(outcome->size) +
                  " (" + percent_text(record.source.size, outcome->size) + "%) " +
                  std::to_string(ms) + "ms";
        if (format == VariantFormat::Avif && smallest_rejected) {
          const std::string reason = "larger than the webp";
          event.with("reason", reason);
          message += " " + reason;
        }
        if (!record.notes.empty()) message += " notes=" + join_notes(record.notes);
        break;
      }
      case OutcomeKind::Unsupported:
        event.with("reason", outcome->reason);
        message = key.text() + " " + name + "=unsupported " + outcome->reason;
        break;
      case OutcomeKind::Failed:
        event.name = events::kConvertFailed.name;
        event.level = events::kConvertFailed.level;
        event.with("error", outcome->reason);
        message = key.text() + " " + name + "=failed " + outcome->reason;
        break;
    }
    event.with("path", key.text()).with("format", name).with("outcome", result).with("ms", ms);
    if (!record.notes.empty()) event.with("notes", LogValue(record.notes));
    event.message = std::move(message);
    converter.logger->log_event(std::move(event));
  }
}

namespace {

ImageResult process_unguarded(const Converter& converter, const SourceKey& key) {
  const Config& config = converter.config;
  if (!accepts_source_key(converter.source_filter, key)) return ImageNotOurs{};

  const fs::path path = source_path(key, config.root);
  const auto found = read_file_stat(path);
  if (!found) {
    auto gone = original_gone(path);
    if (!gone) return std::move(gone.error());
    if (!*gone) {  // replaced between the two looks
      log_to(*converter.logger, events::kConvertChanged, {{"path", key.text()}});
      return ImageChanged{};
    }
    auto pruned = prune_image(converter, key);
    if (!pruned) {
      log_to(*converter.logger, events::kFsError,
                 {{"path", key.text()}, {"error", fmt_core_error(pruned.error())}});
      return std::move(pruned.error());
    }
    return ImagePruned{};
  }
  const FileStat& stat = *found;

  std::optional<Record> stored;
  if (converter.store) {
    if (auto record = get_record(*converter.store, key.text()); record) stored = std::move(*record);
  }
  const bool candidate = !stored || record_matches(*stored, stat, config);
  if (candidate && variants_current(converter, key, stat.mtime, stat.mtime_nsec)) {
    return ImageFresh{};
  }

  LazyOriginal original(converter, path, stat);
  if (converter.store) {
    auto refreshed = try_refresh(converter, key, path, stat, original);
    if (refreshed) return std::move(*refreshed);
  }

  if (!check_free_space(converter.disk_monitor, *converter.logger)) return ImageDiskLow{};

  Record record;
  record.source = stat;
  record.converted_at = std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count());
  const PreCheck pre = pre_check(converter, stat, original);
  if (pre.changed) {
    log_to(*converter.logger, events::kConvertChanged, {{"path", key.text()}});
    return ImageChanged{};
  }
  const std::optional<std::string>& bytes = original.get().bytes;
  if (!pre.text) record.digest = conversion_digest(config, *bytes);

  const auto formats = policy_formats(config.policy);
  std::vector<AdoptedVariant> adopted;
  std::vector<VariantFormat> retry_later;  // failures of the machine, not of the image
  TimingList timings;
  for (VariantFormat format : formats) {
    const auto start = std::chrono::steady_clock::now();
    Outcome outcome;
    if (pre.text) {
      outcome = outcome_of_text(*pre.text);
      if (pre.environment) retry_later.push_back(format);
    } else {
      auto encoded = convert_bytes(converter, format, byte_view(*bytes));
      if (!encoded) {
        const CodecError& error = encoded.error();
        outcome = error.kind == CodecErrorKind::Unsupported
                      ? Outcome::unsupported(error.text)
                      : Outcome::failed(codec_error_text(error));
        if (is_environment_failure(error)) retry_later.push_back(format);
      } else {
        add_notes(record, encoded->notes);
        const uint64_t length = encoded->bytes.size();
        if ((1.0 - config.min_saving) * double(stat.size) >= double(length)) {
          outcome = Outcome::adopted(length);
          adopted.push_back(
              {format, std::string(encoded->bytes.begin(), encoded->bytes.end())});
        } else {
          outcome = Outcome::rejected(length);
        }
      }
    }
    timings.emplace_back(format, elapsed_ms(start));
    set_outcome(record, format, std::move(outcome));
  }

  bool smallest_rejected = false;
  if (config.policy == Policy::Smallest && record.avif && record.webp &&
      record.avif->result == OutcomeKind::Adopted && record.webp->result == OutcomeKind::Adopted &&
      record.avif->size >= record.webp->size) {
    std::erase_if(adopted, [](const AdoptedVariant& v) { return v.format == VariantFormat::Avif; });
    record.avif = Outcome::rejected(record.avif->size);
    smallest_rejected = true;
  }

  const auto again = read_file_stat(path);
  if (!again || !same_file_identity(*again, stat)) {
    log_to(*converter.logger, events::kConvertChanged, {{"path", key.text()}});
    return ImageChanged{};
  }

  // A format that failed for the machine's sake keeps no marker: only its
  // files of older content go, so that the next inventory tries it again.
  for (VariantFormat format : retry_later) {
    for (const fs::path& file : {variant_path(key, config.cache_dir, format),
                                 marker_path(key, config.cache_dir, format)}) {
      if (file_current(file, stat.mtime, stat.mtime_nsec)) continue;
      if (auto removed = remove_cache_file(converter, file); !removed) {
        log_to(*converter.logger, events::kFsError,
                   {{"path", key.text()}, {"error", fmt_core_error(removed.error())}});
      }
    }
  }
  if (auto written = write_variants(converter, key, adopted, to_modified_time(stat), retry_later);
      !written) {
    log_to(*converter.logger, events::kFsError,
               {{"path", key.text()}, {"error", fmt_core_error(written.error())}});
    return std::move(written.error());
  }
  if (converter.store && retry_later.empty()) {
    if (auto put = put_record(*converter.store, key.text(), record); !put) {
      log_store_error(converter, put.error());
    }
  }
  log_outcomes(converter, key, record, timings, smallest_rejected);
  return ImageConverted{std::move(record)};
}

}  // namespace

ImageResult process_image(const Converter& converter, const SourceKey& key) {
  std::string what;
  try {
    return process_unguarded(converter, key);
  } catch (const std::exception& e) {
    what = std::string("internal error: ") + e.what();
  } catch (...) {
    what = "internal error";
  }
  CoreError error = CoreError::io_message(display_path(source_path(key, converter.config.root)),
                                          std::move(what));
  log_to(*converter.logger, events::kFsError,
             {{"path", key.text()}, {"error", fmt_core_error(error)}});
  return error;
}

}  // namespace tess

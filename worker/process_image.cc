#include "worker/process_image.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <vector>

#include "core/config/path_text.h"
#include "core/files/whole_file.h"
#include "core/log/events.h"
#include "core/record_store.h"
#include "worker/freshness.h"
#include "worker/original.h"
#include "worker/outcome_events.h"
#include "worker/variant_files.h"

namespace tess {

namespace fs = std::filesystem;

namespace {

ByteView byte_view(std::string_view bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count());
}

// Why no format can be converted, when something refuses the original as a
// whole: its place, its size or a failed read (which is the machine's fault).
struct PreCheck {
  std::optional<std::string> text;  // the refusal; none when every format may be tried
  bool environment = false;         // the refusal is the machine's fault
  bool changed = false;             // the original is another file than the one first looked at
};

PreCheck pre_check(const Converter& converter, const FileStat& stat, LazyOriginal& original) {
  const Original& opened = original.get();
  if (opened.changed) return {.text = std::nullopt, .environment = false, .changed = true};
  if (opened.refusal) return {.text = opened.refusal, .environment = opened.environment};
  if (auto limit = check_size_limits(stat.size, converter.config)) {
    return {.text = std::move(limit)};
  }
  if (!original.read()) return {.text = original.get().refusal, .environment = true};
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

CodecResult<EncodedVariant> convert_bytes(const Converter& converter, VariantFormat format,
                                          ByteView bytes, const OnDecoded& on_decoded) {
  return converter.encoder->convert_bytes(format, bytes, on_decoded);
}

bool is_environment_failure(const CodecError& error) {
  constexpr std::string_view kOutOfMemory = "out of memory";
  const auto lower = [](unsigned char c) { return char(std::tolower(c)); };
  std::string text = error.text;
  std::ranges::transform(text, text.begin(), lower);
  return text.find(kOutOfMemory) != std::string::npos;
}

namespace {

// The original changed while it was looked at: nothing of it is written.
ImageResult changed_original(const Converter& converter, const SourceKey& key) {
  log_to(*converter.logger, events::kConvertChanged, {{"path", key.text()}});
  return ImageChanged{};
}

// An original whose metadata cannot be read: gone (its variants pruned) or
// replaced between the two looks.
ImageResult missing_original(const Converter& converter, const SourceKey& key,
                             const fs::path& path) {
  auto gone = regular_file_gone(path);
  if (!gone) {
    log_key_error(converter, key, gone.error());
    return std::move(gone.error());
  }
  if (!*gone) return changed_original(converter, key);
  auto pruned = prune_image(converter, key);
  if (!pruned) {
    log_key_error(converter, key, pruned.error());
    return std::move(pruned.error());
  }
  return ImagePruned{};
}

Record new_record(const FileStat& stat) {
  Record record;
  record.source = stat;
  record.converted_at = std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count());
  return record;
}

// What the formats of the policy came to, beyond the record's outcomes.
struct Conversions {
  std::vector<AdoptedVariant> adopted;
  std::vector<VariantFormat> retry_later;  // failures of the machine, not of the image
  TimingList timings;
};

// One format of an original that could be read. The last format's decode
// frees the original's bytes before its encode.
Outcome convert_format(const Converter& converter, VariantFormat format, bool last,
                       const FileStat& stat, LazyOriginal& original, Record& record,
                       Conversions& conversions) {
  const LargeString& bytes = *original.get().bytes;
  auto encoded = convert_bytes(converter, format, byte_view(bytes),
                               last ? OnDecoded([&] { original.get().bytes.reset(); })
                                    : OnDecoded());
  if (!encoded) {
    const CodecError& error = encoded.error();
    if (is_environment_failure(error)) conversions.retry_later.push_back(format);
    return error.kind == CodecErrorKind::Unsupported ? Outcome::unsupported(error.text)
                                                     : Outcome::failed(codec_error_text(error));
  }
  add_notes(record, encoded->notes);
  const uint64_t length = encoded->bytes.size();
  if ((1.0 - converter.config.min_saving) * double(stat.size) >= double(length)) {
    conversions.adopted.push_back({format, std::move(encoded->bytes)});
    return Outcome::adopted(length);
  }
  return Outcome::rejected(length);
}

// Each format of the policy, in its order, into the record: converted, or
// refused as the pre-check tells.
Conversions convert_formats(const Converter& converter, const PreCheck& pre,
                            const FileStat& stat, LazyOriginal& original, Record& record) {
  const auto formats = policy_formats(converter.config.policy);
  Conversions conversions;
  for (VariantFormat format : formats) {
    const auto start = std::chrono::steady_clock::now();
    Outcome outcome;
    if (pre.text) {
      outcome = outcome_of_text(*pre.text);
      if (pre.environment) conversions.retry_later.push_back(format);
    } else {
      outcome = convert_format(converter, format, format == formats.back(), stat, original,
                               record, conversions);
    }
    conversions.timings.emplace_back(format, elapsed_ms(start));
    set_outcome(record, format, std::move(outcome));
  }
  return conversions;
}

// Under the policy smallest, an AVIF no smaller than the WebP is rejected;
// true when it was.
bool reject_larger_avif(const Config& config, Record& record,
                        std::vector<AdoptedVariant>& adopted) {
  if (config.policy != Policy::Smallest || !record.avif || !record.webp ||
      record.avif->result != OutcomeKind::Adopted || record.webp->result != OutcomeKind::Adopted ||
      record.avif->size < record.webp->size) {
    return false;
  }
  std::erase_if(adopted, [](const AdoptedVariant& v) { return v.format == VariantFormat::Avif; });
  record.avif = Outcome::rejected(record.avif->size);
  return true;
}

// A format that failed for the machine's sake keeps no marker: only its
// files of older content go, so that the next inventory tries it again.
void remove_stale_files(const Converter& converter, const SourceKey& key, const FileStat& stat,
                        const std::vector<VariantFormat>& retry_later) {
  const Config& config = converter.config;
  for (VariantFormat format : retry_later) {
    for (const fs::path& file : {variant_path(key, config.cache_dir, format),
                                 marker_path(key, config.cache_dir, format)}) {
      if (file_current(file, stat.mtime, stat.mtime_nsec)) continue;
      if (auto removed = remove_cache_file(converter, file); !removed) {
        log_key_error(converter, key, removed.error());
      }
    }
  }
}

// The variants and markers written, then the record kept unless a format is
// to be tried again.
Status store_results(const Converter& converter, const SourceKey& key, const FileStat& stat,
                     const Record& record, const Conversions& conversions) {
  if (auto written = write_variants(converter, key, conversions.adopted, to_modified_time(stat),
                                    conversions.retry_later);
      !written) {
    log_key_error(converter, key, written.error());
    return written;
  }
  if (converter.store && conversions.retry_later.empty()) {
    if (auto put = put_record(*converter.store, key.text(), record); !put) {
      log_store_error(converter, put.error());
    }
  }
  return {};
}

// Converts an original that is not fresh: the pre-check, each format, the
// smallest rule, a last look that it did not change, and the results stored.
ImageResult convert_original(const Converter& converter, const SourceKey& key,
                             const fs::path& path, const FileStat& stat, LazyOriginal& original) {
  Record record = new_record(stat);
  const PreCheck pre = pre_check(converter, stat, original);
  if (pre.changed) return changed_original(converter, key);
  if (!pre.text) record.digest = conversion_digest(converter.config, *original.get().bytes);

  Conversions conversions = convert_formats(converter, pre, stat, original, record);
  const bool smallest_rejected = reject_larger_avif(converter.config, record, conversions.adopted);

  const auto again = read_file_stat(path);
  if (!again || !same_file_identity(*again, stat)) return changed_original(converter, key);

  remove_stale_files(converter, key, stat, conversions.retry_later);
  if (Status stored = store_results(converter, key, stat, record, conversions); !stored) {
    return std::move(stored.error());
  }
  log_outcomes(converter, key, record, conversions.timings, smallest_rejected);
  return ImageConverted{std::move(record)};
}

ImageResult process_unguarded(const Converter& converter, const SourceKey& key) {
  if (!accepts_source_key(converter.source_filter, key)) return ImageNotOurs{};
  const fs::path path = source_path(key, converter.config.root);
  const auto found = read_file_stat(path);
  if (!found) return missing_original(converter, key, path);
  const FileStat& stat = *found;
  if (fresh_by_metadata(converter, key, stat)) return ImageFresh{};

  LazyOriginal original(converter, path, stat);
  if (converter.store) {
    if (auto refreshed = try_refresh(converter, key, path, stat, original)) {
      return std::move(*refreshed);
    }
  }
  if (!check_free_space(converter.disk_monitor, *converter.logger)) return ImageDiskLow{};
  return convert_original(converter, key, path, stat, original);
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
  log_key_error(converter, key, error);
  return error;
}

}  // namespace tess

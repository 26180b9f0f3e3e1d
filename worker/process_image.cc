#include "worker/process_image.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <vector>

#include "core/config/path_text.h"
#include "core/files.h"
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

ImageResult process_unguarded(const Converter& converter, const SourceKey& key) {
  const Config& config = converter.config;
  if (!accepts_source_key(converter.source_filter, key)) return ImageNotOurs{};

  const fs::path path = source_path(key, config.root);
  const auto found = read_file_stat(path);
  if (!found) {
    auto gone = regular_file_gone(path);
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

  if (fresh_by_metadata(converter, key, stat)) return ImageFresh{};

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
      // The last format's decode frees the original's bytes before its encode.
      const bool last = format == formats.back();
      auto encoded = convert_bytes(converter, format, byte_view(*bytes),
                                   last ? OnDecoded([&] { original.get().bytes.reset(); })
                                        : OnDecoded());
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

/*
 * Keeps the cache files of a key in step with its conversion result. For a policy format that is
 * not left untouched, write_variants leaves either a variant or an empty marker, and it stops at
 * the first error without undoing the formats already done. prune_image takes away both kinds of
 * file for all formats, then the record. Writes and removals alike go through helpers that work
 * below converter.cache_base.
 */
#include "worker/variant_files.h"

#include <algorithm>

#include "codec/types.h"
#include "core/config/path_text.h"
#include "core/files/atomic_write.h"
#include "core/files/cache_tree.h"
#include "core/log/events.h"
#include "core/record_store.h"
#include "worker/outcome_events.h"

namespace tess {

namespace fs = std::filesystem;

namespace {

bool contains(std::span<const VariantFormat> formats, VariantFormat format) {
  return std::ranges::find(formats, format) != formats.end();
}

// Removes the directories above the key's files that the removal emptied,
// up to the cache directory itself.
void remove_emptied_dirs(const Converter& converter, const SourceKey& key) {
  // The format serves only to form a path whose file name is then dropped: for the key a/b.jpg
  // this is the directory a in the cache.
  const fs::path dir =
      variant_path(key, converter.config.cache_dir, VariantFormat::Webp).parent_path();
  remove_empty_dirs_below(converter.cache_base, dir);
}

}  // namespace

Status remove_cache_file(const Converter& converter, const fs::path& path) {
  // The bool tells whether a file was removed; dropping it makes a missing file a success here,
  // while prune_image calls the helper directly to keep it.
  auto removed = remove_file_below(converter.cache_base, path);
  if (!removed) return std::unexpected(std::move(removed.error()));
  return {};
}

Status write_variant(const Converter& converter, const SourceKey& key, const fs::path& path,
                     std::string_view bytes, ModifiedTime mtime) {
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
  auto written = write_atomic_below(converter.cache_base, path, options);
  // The failure is logged here and still returned, so write_variants passes it on without logging
  // it again.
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
    // The new file is written before its counterpart is removed, so a failed write leaves the old
    // state in place instead of neither file. If WebP was adopted, its variant is written and then
    // its marker removed; if not, an empty marker is written and then the old variant removed.
    if (auto written = write_variant(converter, key, kept ? variant : marker,
                                     kept ? as_text(entry->bytes) : std::string_view(),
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
      auto removed = remove_file_below(converter.cache_base, path);
      // Returning here keeps the record, since it is deleted only after all the files are gone.
      if (!removed) return std::unexpected(std::move(removed.error()));
      // The removal has already run, so the short circuit skips no file.
      any = any || *removed;
    }
  }
  if (any) remove_emptied_dirs(converter, key);
  if (converter.store) {
    auto deleted = delete_record(*converter.store, key.text());
    // A store error is only logged, because the files are already gone; the result then tells of
    // the files alone. With no files but a deleted record, the result is still true.
    if (!deleted) {
      log_store_error(converter, deleted.error());
    } else {
      any = any || *deleted;
    }
  }
  return any;
}

}  // namespace tess

/*
 * Decides whether an original needs converting again, in two steps of rising cost.
 * fresh_by_metadata uses only the stored record and the times of the files; try_refresh reads the
 * original and compares a digest, and on a match moves the new time onto the cache files and the
 * record instead of encoding. Both rest on one rule: a variant or marker carries its original's
 * modification time.
 */
#include "worker/freshness.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <new>
#include <span>
#include <vector>

#include "core/config/fingerprint.h"
#include "core/files/cache_tree.h"
#include "core/files/whole_file.h"
#include "core/log/events.h"
#include "core/record_store.h"
#include "worker/outcome_events.h"

namespace tess {

namespace fs = std::filesystem;

namespace {

// Seconds equal, and nanoseconds too unless either side has none.
bool same_time(int64_t a_sec, uint32_t a_nsec, int64_t b_sec, uint32_t b_nsec) {
  // Not transitive: 5 s with 0 ns matches both 5 s with 300 ns and 5 s with 700 ns, which do not
  // match each other.
  return a_sec == b_sec && (a_nsec == 0 || b_nsec == 0 || a_nsec == b_nsec);
}

bool has_every_outcome(const Record& record, std::span<const VariantFormat> formats) {
  return std::ranges::all_of(formats, [&](VariantFormat f) { return outcome_of(record, f).has_value(); });
}

}  // namespace

// Compares inode and device in every case, while record_matches does so only under compare_inode.
bool same_file_identity(const FileStat& a, const FileStat& b) {
  return a.size == b.size && same_time(a.mtime, a.mtime_nsec, b.mtime, b.mtime_nsec) &&
         a.inode == b.inode && a.device == b.device;
}

bool record_matches(const Record& record, const FileStat& stat, const Config& config) {
  // A record made under another policy can lack a format: one with webp alone does not satisfy
  // smallest, which also needs avif.
  if (!has_every_outcome(record, policy_formats(config.policy))) return false;
  if (record.source.size != stat.size ||
      !same_time(record.source.mtime, record.source.mtime_nsec, stat.mtime, stat.mtime_nsec)) {
    return false;
  }
  return !config.compare_inode ||
         (record.source.inode == stat.inode && record.source.device == stat.device);
}

bool file_current(const fs::path& path, int64_t seconds, uint32_t nanoseconds) {
  const auto stat = read_file_stat(path);
  return stat && same_time(stat->mtime, stat->mtime_nsec, seconds, nanoseconds);
}

bool variants_current(const Config& config, const SourceKey& key, int64_t seconds,
                      uint32_t nanoseconds) {
  const fs::path& cache_dir = config.cache_dir;
  // A marker with the right time is as good as a variant, so a rejected format is not tried again
  // on each pass.
  return std::ranges::all_of(policy_formats(config.policy), [&](VariantFormat format) {
    return file_current(variant_path(key, cache_dir, format), seconds, nanoseconds) ||
           file_current(marker_path(key, cache_dir, format), seconds, nanoseconds);
  });
}

bool fresh_by_metadata(const Converter& converter, const SourceKey& key, const FileStat& stat) {
  std::optional<Record> stored;
  if (converter.store) {
    // A read error is treated like a missing record: stored stays empty and the times of the cache
    // files decide alone.
    if (auto record = get_record(*converter.store, key.text()); record) stored = std::move(*record);
  }
  const bool candidate = !stored || record_matches(*stored, stat, converter.config);
  return candidate && variants_current(converter.config, key, stat.mtime, stat.mtime_nsec);
}

std::string conversion_digest(const Config& config, std::string_view bytes) {
  // Hashed ahead of the bytes, so the same original under other conversion settings gets another
  // digest.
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

// Needs an open store. An empty result means that the original has to be converted; a CoreError
// means that a cache file could not be given its new time.
std::optional<ImageResult> try_refresh(const Converter& converter, const SourceKey& key,
                                       const fs::path& path, const FileStat& stat,
                                       LazyOriginal& original) {
  const Config& config = converter.config;
  const auto formats = policy_formats(config.policy);
  auto found = get_record(*converter.store, key.text());
  if (!found || !*found) return std::nullopt;
  Record record = std::move(**found);
  // These tests need no read of the original: another size rules out equal bytes, and without a
  // digest there is nothing to compare.
  if (!record.digest || record.source.size != stat.size || !has_every_outcome(record, formats)) {
    return std::nullopt;
  }
  std::vector<fs::path> files;
  for (VariantFormat format : formats) {
    const bool adopted = outcome_of(record, format)->result == OutcomeKind::Adopted;
    fs::path file = adopted ? variant_path(key, config.cache_dir, format)
                            : marker_path(key, config.cache_dir, format);
    // One missing file sends the original to conversion before it is read and before any time is
    // changed.
    if (entry_type(file) != EntryType::Regular) return std::nullopt;
    files.push_back(std::move(file));
  }
  if (!original.read()) return std::nullopt;
  if (conversion_digest(config, *original.get().bytes) != *record.digest) return std::nullopt;
  // If the file was replaced or written during the read, stat may not describe the bytes just
  // hashed, and storing it would tie the old outcomes to a different file.
  const auto again = read_file_stat(path);
  if (!again || !same_file_identity(*again, stat)) return std::nullopt;

  // The files come before the record, so a failure partway returns with the stored record
  // untouched.
  for (const fs::path& file : files) {
    if (auto set = set_mtime_below(converter.cache_base, file, to_modified_time(stat)); !set) {
      log_key_error(converter, key, set.error());
      return std::move(set.error());
    }
  }
  record.source = stat;
  // Logged but not returned: the cache files already carry the new time, so the original still
  // counts as fresh.
  if (auto put = put_record(*converter.store, key.text(), record); !put) {
    log_store_error(converter, put.error());
  }
  log_to(*converter.logger, events::kConvertUnchanged, {{"path", key.text()}});
  return ImageFresh{};
}

}  // namespace tess

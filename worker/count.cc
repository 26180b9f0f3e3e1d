/*
 * Counts a site from its records or, without a store, from the files in its cache. Records tell
 * all four outcomes apart, while files show only a variant or a marker, so unsupported and failed
 * stay zero on that path. Both sum the original's size as before and the size served as after.
 */
#include "worker/count.h"

#include <algorithm>

#include "core/files/whole_file.h"
#include "worker/cache_files.h"
#include "worker/conversion.h"
#include "worker/converter.h"

namespace tess {

void OutcomeCounts::add(const Record& record) {
  ++converted;
  for (const auto& outcome : {record.webp, record.avif}) {
    if (!outcome) continue;
    switch (outcome->result) {
      case OutcomeKind::Adopted: ++adopted; break;
      case OutcomeKind::Rejected: ++rejected; break;
      case OutcomeKind::Unsupported: ++unsupported; break;
      case OutcomeKind::Failed: ++failed; break;
    }
  }
  bytes_before += record.source.size;
  bytes_after += served_size(record);
}

uint64_t served_size(const Record& record) {
  const bool webp = record.webp && record.webp->result == OutcomeKind::Adopted;
  const bool avif = record.avif && record.avif->result == OutcomeKind::Adopted;
  // With webp at 300 and avif at 250, both adopted, this gives 250.
  if (webp) return avif && record.avif->size <= record.webp->size ? record.avif->size
                                                                   : record.webp->size;
  if (avif) return record.avif->size;
  return record.source.size;
}

namespace {

Result<SiteCounts> count_from_records(const RecordStore& store) {
  SiteCounts counts;
  counts.from_records = true;
  auto keys = list_record_keys(store);
  if (!keys) return std::unexpected(std::move(keys.error()));
  for (const std::string& key : *keys) {
    if (!parse_source_key(key)) continue;
    auto record = get_record(store, key);
    if (!record) return std::unexpected(std::move(record.error()));
    // No site lock is held, so a record can vanish between the listing and this read; it is then
    // skipped.
    if (*record) counts.add(**record);
  }
  return counts;
}

SiteCounts count_from_files(const Config& config) {
  SiteCounts counts;
  for (const SourceKey& key : list_cached_originals(config)) {
    const auto original = read_file_stat(source_path(key, config.root));
    // Without its original a key counts nothing, whatever variants are left.
    if (!original) continue;
    ++counts.converted;
    counts.bytes_before += original->size;
    // Starting from the original caps the sum: an original of 200 with a variant of 250 adds 200.
    uint64_t smallest = original->size;
    for (VariantFormat format : policy_formats(config.policy)) {
      if (const auto variant = read_file_stat(variant_path(key, config.cache_dir, format))) {
        ++counts.adopted;
        smallest = std::min(smallest, variant->size);
        // A variant hides a marker of the same format, so a format counts once at most.
        continue;
      }
      if (entry_type(marker_path(key, config.cache_dir, format)) != EntryType::None) {
        ++counts.rejected;
      }
    }
    counts.bytes_after += smallest;
  }
  return counts;
}

}  // namespace

Result<SiteCounts> count_site(const Config& config, const std::optional<RecordStore>& store) {
  if (store) return count_from_records(*store);
  return count_from_files(config);
}

}  // namespace tess

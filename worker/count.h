// The counts of a site for status, taken without converting anything and
// without the site lock: from the records when a store is given, otherwise
// from the variant and marker files in the cache directory.
#pragma once

#include <cstdint>
#include <optional>

#include "core/config/config.h"
#include "core/error.h"
#include "core/record.h"
#include "core/record_store.h"

namespace tess {

// The counters of converted originals that an inventory's summary and the
// site counts share: the originals, their format outcomes and their sizes.
struct OutcomeCounts {
  uint64_t converted = 0;
  uint64_t adopted = 0;
  uint64_t rejected = 0;
  uint64_t unsupported = 0;
  uint64_t failed = 0;
  uint64_t bytes_before = 0;
  uint64_t bytes_after = 0;

  // Counts one converted original: its outcomes, its size and the size served.
  void add(const Record& record);
};

// The bytes a client is served for the original: the smaller adopted variant,
// else the original itself.
uint64_t served_size(const Record& record);

struct SiteCounts : OutcomeCounts {
  bool from_records = false;
};

// `store` is a read-only store; its listing and reading errors are returned.
Result<SiteCounts> count_site(const Config& config, const std::optional<RecordStore>& store);

}  // namespace tess

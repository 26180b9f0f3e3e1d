// The events of a conversion's outcome: one "convert.done" or
// "convert.failed" per format converted, an original's file errors and the
// record store's errors.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/layout.h"
#include "core/record.h"
#include "worker/converter.h"

namespace tess {

// How long each format's conversion took, in milliseconds.
using TimingList = std::vector<std::pair<VariantFormat, uint64_t>>;

// One "convert.done" or "convert.failed" event per timed format.
void log_outcomes(const Converter& converter, const SourceKey& key, const Record& record,
                  const TimingList& timings, bool smallest_rejected);

// An "fs.error" event of one original. An error of the cache directory
// itself (CacheBase), which every other original would meet too, is left to
// the caller, which reports it once.
void log_key_error(const Converter& converter, const SourceKey& key, const CoreError& error);

// A "store.error" event: the record store refused a read or a write.
void log_store_error(const Converter& converter, const CoreError& error);

}  // namespace tess

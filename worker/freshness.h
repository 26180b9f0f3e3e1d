// When an original needs no conversion: every freshness rule in one place.
// An original is fresh when each format of the policy has a variant or
// marker file carrying its modification time and its record, if there is
// one, still describes it; a touched original whose bytes are those its
// record was made from only has its files' times refreshed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/layout.h"
#include "core/record.h"
#include "worker/conversion.h"
#include "worker/converter.h"
#include "worker/original.h"

namespace tess {

// Sizes, times (nanoseconds only when both are set), inodes and devices agree.
bool same_file_identity(const FileStat& a, const FileStat& b);

// Whether the record describes the original as it is now: an outcome for
// every format of the policy, the same size and time, and with compare_inode
// the same inode and device.
bool record_matches(const Record& record, const FileStat& stat, const Config& config);

// Whether the file carries the given modification time.
bool file_current(const std::filesystem::path& path, int64_t seconds, uint32_t nanoseconds);

// Whether every format of the policy has a variant or marker file carrying
// the given modification time.
bool variants_current(const Config& config, const SourceKey& key, int64_t seconds,
                      uint32_t nanoseconds);

// Whether the original is fresh by its metadata alone: its files are current
// and its record, when the store has one, matches it.
bool fresh_by_metadata(const Converter& converter, const SourceKey& key, const FileStat& stat);

// SHA-256 of the conversion fingerprint, a line feed and the bytes, in hex.
std::string conversion_digest(const Config& config, std::string_view bytes);

// The unchanged-content refresh (only with a record store): a touched
// original whose bytes are those of its record only gets the new times on
// its files and in its record. None when the refresh does not apply.
std::optional<ImageResult> try_refresh(const Converter& converter, const SourceKey& key,
                                       const std::filesystem::path& path, const FileStat& stat,
                                       LazyOriginal& original);

}  // namespace tess

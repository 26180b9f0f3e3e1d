// Converting one original: the freshness tests, the conversion to each format
// of the site's policy under min_saving and the smallest rule, the variants
// and markers written beside each other, the record kept, and one event per
// format. Conversion problems become per-format outcomes, never errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/layout.h"
#include "core/record.h"
#include "worker/converter.h"

namespace tess {

// The formats a policy makes, in the order they are converted, written and
// logged: webp [webp], avif [avif], smallest [avif, webp].
std::span<const VariantFormat> policy_formats(Policy policy);

struct ImageConverted {
  Record record;
};
struct ImageFresh {};
struct ImageDiskLow {};
struct ImageNotOurs {};
struct ImagePruned {};
struct ImageChanged {};
using ImageResult = std::variant<ImageConverted, ImageFresh, ImageDiskLow, ImageNotOurs,
                                 ImagePruned, ImageChanged, CoreError>;

// Called concurrently from several threads, never twice at once for one key.
// An exception inside (an allocation, a library) becomes a logged I/O error
// of the original.
ImageResult process_image(const Converter& converter, const SourceKey& key);

// "size {} bytes is at or below min_size ({})" or "... above max_size ({})".
std::optional<std::string> check_size_limits(uint64_t size, const Config& config);

// SHA-256 of the conversion fingerprint, a line feed and the bytes, in hex.
std::string conversion_digest(const Config& config, std::string_view bytes);

// Whether every format of the policy has a variant or marker file carrying
// the given modification time.
bool variants_current(const Converter& converter, const SourceKey& key, int64_t seconds,
                      uint32_t nanoseconds);

// Sizes, times (nanoseconds only when both are set), inodes and devices agree.
bool same_file_identity(const FileStat& a, const FileStat& b);

struct AdoptedVariant {
  VariantFormat format;
  std::string bytes;
};

using ModifiedTime = std::chrono::system_clock::time_point;

// Writes the adopted variants and the markers of the other formats of the
// policy, and removes the files of formats the policy does not make.
// `untouched` lists formats whose files stay as they are.
Status write_variants(const Converter& converter, const SourceKey& key,
                      const std::vector<AdoptedVariant>& adopted, ModifiedTime mtime,
                      std::span<const VariantFormat> untouched = {});
// Writes one variant or (with empty bytes) marker file atomically.
Status write_variant(const Converter& converter, const SourceKey& key,
                     const std::filesystem::path& path, std::string_view bytes, ModifiedTime mtime);

// Removes the variants, markers and record of a vanished original; true when
// anything was removed.
Result<bool> prune_image(const Converter& converter, const SourceKey& key);

// The converter's encode entry.
CodecResult<EncodedVariant> convert_bytes(const Converter& converter, VariantFormat format,
                                          ByteView bytes);

using TimingList = std::vector<std::pair<VariantFormat, uint64_t>>;

// One "convert.done" or "convert.failed" event per timed format.
void log_outcomes(const Converter& converter, const SourceKey& key, const Record& record,
                  const TimingList& timings, bool smallest_rejected);

// Whether a codec failure comes from the machine rather than from the
// original: only running out of memory ("out of memory" in any letter case)
// is. Every other refusal, an encoder's included, is the image's outcome.
bool is_environment_failure(const CodecError& error);

}  // namespace tess

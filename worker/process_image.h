// Converting one original: the freshness tests, the conversion to each format
// of the site's policy under min_saving and the smallest rule, the variants
// and markers written beside each other, the record kept, and one event per
// format. Conversion problems become per-format outcomes, never errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/layout.h"
#include "worker/conversion.h"
#include "worker/converter.h"

namespace tess {

// Called concurrently from several threads, never twice at once for one key.
// An exception inside (an allocation, a library) becomes an I/O error of the
// original. Every error returned was logged as "fs.error" of the key, but an
// error of the cache directory itself, which the caller reports once.
ImageResult process_image(const Converter& converter, const SourceKey& key);

// "size {} bytes is at or below min_size ({})" or "... above max_size ({})".
std::optional<std::string> check_size_limits(uint64_t size, const Config& config);

// The converter's encode entry.
CodecResult<EncodedVariant> convert_bytes(const Converter& converter, VariantFormat format,
                                          ByteView bytes, const OnDecoded& on_decoded = {});

// Whether a codec failure comes from the machine rather than from the
// original: only running out of memory ("out of memory" in any letter case)
// is. Every other refusal, an encoder's included, is the image's outcome.
bool is_environment_failure(const CodecError& error);

}  // namespace tess

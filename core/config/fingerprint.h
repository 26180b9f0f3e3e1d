// The conversion fingerprint: 16 hex digits that change whenever a setting
// changes that decides what a variant looks like or whether an image is
// converted. Stored with a site's cache and records and compared at start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/config/config.h"

namespace tess {

// The compact JSON text of the conversion settings that the fingerprint hashes.
std::string conversion_settings_json(const Config& config);
// The first 8 bytes of the SHA-1 of conversion_settings_json, in lower-case hex.
std::string conversion_fingerprint(const Config& config);
// The first `count` bytes (all when fewer) as lower-case hex, high digit first.
std::string hex_prefix(std::span<const uint8_t> bytes, size_t count);

}  // namespace tess

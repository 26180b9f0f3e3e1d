// The configuration file's sections [webp], [avif] and [log] as read from
// TOML, before defaults and validation: unknown keys refused, every value's
// kind checked. A section is a table read by key or an array read by place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/config/enums.h"
#include "core/config/value_readers.h"

namespace tess {

struct InputWebp {
  std::optional<float> quality;
  std::optional<bool> lossless_png;
  bool operator==(const InputWebp&) const = default;
};

struct InputAvif {
  std::optional<AvifPreset> preset;
  std::optional<uint32_t> quality;
  std::optional<uint32_t> threads;
  bool operator==(const InputAvif&) const = default;
};

struct InputLog {
  std::optional<LogLevel> level;
  std::optional<LogFormat> format;
  std::optional<std::string> file;
  std::optional<uint64_t> max_size_mb;
  std::optional<uint32_t> keep;
  bool operator==(const InputLog&) const = default;
};

// The caller puts the section's key in front of a failure's key path.
ReadResult<InputWebp> read_input_webp(const toml::Value& value);
ReadResult<InputAvif> read_input_avif(const toml::Value& value);
ReadResult<InputLog> read_input_log(const toml::Value& value);

}  // namespace tess

// Readers that take the configuration's values out of parsed TOML values:
// the accepted kinds of each value type and the reader's messages for the
// others. Every error carries the range of the value it was reading.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/enums.h"
#include "core/config/read_error.h"
#include "core/config/values.h"

namespace tess::toml {
class Value;
}

namespace tess {

template <typename T>
using ReadResult = std::expected<T, ReadError>;

// Expectation words of the plain types in "invalid type/value" messages.
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectPath = "path string";
inline constexpr std::string_view kExpectBool = "a boolean";
inline constexpr std::string_view kExpectSequence = "a sequence";

// How a value found is named in messages: "string \"x\"", "integer `5`",
// "floating point `1.5`", "boolean `true`", "sequence", "map".
std::string describe_found(const toml::Value& value);
// "invalid type: <found>, expected <expectation>" at the value; integers
// beyond 64 bits and overflowed floats get their own messages.
ReadError invalid_type(const toml::Value& value, std::string_view expectation);

ReadResult<std::string> read_text(const toml::Value& value, std::string_view expectation = kExpectString);
ReadResult<std::string> read_path_text(const toml::Value& value);
ReadResult<bool> read_bool(const toml::Value& value);
ReadResult<std::vector<std::string>> read_text_list(const toml::Value& value);
ReadResult<uint32_t> read_u32(const toml::Value& value);
ReadResult<uint64_t> read_u64(const toml::Value& value);
// The machine word ("usize"), 64 bits.
ReadResult<uint64_t> read_usize(const toml::Value& value);
ReadResult<double> read_f64(const toml::Value& value);
ReadResult<float> read_f32(const toml::Value& value);

ReadResult<Size> read_size(const toml::Value& value);
ReadResult<FileMode> read_mode(const toml::Value& value);
ReadResult<DurationValue> read_duration(const toml::Value& value);
// The reader of `inventory`.
ReadResult<ScheduleSpec> parse_schedule_value(const toml::Value& value);

// A keyword given as a string or as a table of one entry holding an empty
// table or array.
ReadResult<uint8_t> read_enumeration_index(const toml::Value& value,
                                           std::span<const std::string_view> keywords);

template <typename E>
ReadResult<E> read_enumeration(const toml::Value& value) {
  auto index = read_enumeration_index(value, keywords_of<E>());
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

}  // namespace tess

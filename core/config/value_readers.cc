/*
 * Turns parsed TOML values into typed settings, or into an error that carries a message and the
 * source range it refers to. A reader checks the kind of the value, then its range, and hands
 * strings to a text parser whose refusal is placed at the value. A kind the reader does not take
 * mostly ends in invalid_type, which puts the overflow messages ahead of its own; the schedule and
 * keyword readers make that overflow check up front. No state is kept between calls, so the
 * readers do not depend on each other's order.
 */
#include "core/config/value_readers.h"

#include <cmath>
#include <limits>

#include "core/float_text.h"
#include "core/toml.h"

namespace tess {
namespace {

// These texts follow the word "expected" in a message, so each has to read as a noun phrase.
constexpr std::string_view kExpectSize = "a size such as \"500MB\" or \"1GB\", or \"0\"";
constexpr std::string_view kExpectMode = "an octal string such as \"0644\"";
constexpr std::string_view kExpectDuration =
    "a duration such as \"5s\", \"2h\", \"1h30m\" or a number of seconds";
constexpr std::string_view kExpectAnyValue = "any valid TOML value";

// Where an integer first fits, in the order the readers try.
enum class IntegerRange { I64, U64, I128, U128, Beyond };

// The first accessor that answers decides, so the order matters: 5 is I64, 2^63 is U64, 2^64 and
// -9223372036854775809 are I128, 2^127 is U128 and 2^128 is Beyond. as_u64 answers for small
// numbers too, so it must come after as_i64.
IntegerRange integer_range(const toml::Value& value) {
  if (value.as_i64()) return IntegerRange::I64;
  if (value.as_u64()) return IntegerRange::U64;
  if (value.as_i128()) return IntegerRange::I128;
  if (value.as_u128()) return IntegerRange::U128;
  return IntegerRange::Beyond;
}

// The faults that no reader gets past: numbers the reader cannot hold.
std::optional<ReadError> unrepresentable(const toml::Value& value) {
  if (value.kind() == toml::Kind::Integer && integer_range(value) == IntegerRange::Beyond) {
    return read_error("integer number overflowed", value.span());
  }
  if (value.kind() == toml::Kind::Float && value.float_overflow()) {
    return read_error("floating-point number overflowed", value.span());
  }
  return std::nullopt;
}

// Keeps a whole float distinguishable from an integer in messages: 4.0 comes out of
// plain_float_text as "4" and gets ".0" back. Infinities and NaN have no point either, hence the
// isfinite test.
std::string float_found_text(double number) {
  std::string text = plain_float_text(number);
  if (std::isfinite(number) && text.find('.') == std::string::npos) text += ".0";
  return text;
}

// Returns the bare unexpected rather than a ReadResult, so one helper serves readers of every
// result type.
std::unexpected<ReadError> fail(const toml::Value& value, std::string message) {
  return std::unexpected(read_error(std::move(message), value.span()));
}

// A text parser's result, its refusal placed at the value.
template <typename T>
ReadResult<T> parsed_at(const toml::Value& value, std::expected<T, std::string> parsed) {
  if (!parsed) return fail(value, std::move(parsed.error()));
  return std::move(*parsed);
}

// Whether an integer fits in 64 bits, signed or not.
bool fits_64_bits(const toml::Value& value) {
  // Callers check for Kind::Integer first. Numbers outside this range skip the reader's own
  // wording and fall through to invalid_type.
  const IntegerRange range = integer_range(value);
  return range == IntegerRange::I64 || range == IntegerRange::U64;
}

// For a value of the right kind but outside the limits. It makes no overflow check, because
// read_unsigned calls it just for integers that fit 64 bits.
std::unexpected<ReadError> invalid_value(const toml::Value& value, std::string_view expectation) {
  return fail(value, "invalid value: " + describe_found(value) + ", expected " + std::string(expectation));
}

// An integer within [0, max]; "u32" / "u64" / "usize" name the type.
ReadResult<uint64_t> read_unsigned(const toml::Value& value, uint64_t max, std::string_view expectation) {
  if (value.kind() != toml::Kind::Integer) return std::unexpected(invalid_type(value, expectation));
  switch (integer_range(value)) {
    case IntegerRange::I64: {
      const int64_t n = *value.as_i64();
      // The sign is tested before the cast: -1 would become 2^64 - 1, which passes the comparison
      // when max is the full 64-bit range.
      if (n < 0 || static_cast<uint64_t>(n) > max) return invalid_value(value, expectation);
      return static_cast<uint64_t>(n);
    }
    case IntegerRange::U64: {
      const uint64_t n = *value.as_u64();
      // Numbers here are at least 2^63, so with the u32 limit this refuses them all, and with a
      // limit of 2^64 - 1 it accepts them all.
      if (n > max) return invalid_value(value, expectation);
      return n;
    }
    // I128 and U128 are reported as an invalid type with their width named; Beyond becomes the
    // overflow message inside invalid_type.
    default:
      return std::unexpected(invalid_type(value, expectation));
  }
}

// An integer as a float of type F, rounded to the nearest; big ones refused.
template <typename F>
ReadResult<F> read_float(const toml::Value& value, std::string_view expectation) {
  // An overflowed float is not converted. It drops to the last line, where invalid_type reports
  // the overflow instead of a wrong type.
  if (value.kind() == toml::Kind::Float && !value.float_overflow()) {
    return static_cast<F>(value.as_double());
  }
  if (value.kind() == toml::Kind::Integer) {
    // Whole numbers are accepted for float settings, so 80 reads as 80.0. as_u64 adds the range
    // from 2^63 to 2^64 - 1; wider integers are refused.
    if (auto n = value.as_i64()) return static_cast<F>(*n);
    if (auto n = value.as_u64()) return static_cast<F>(*n);
  }
  return std::unexpected(invalid_type(value, expectation));
}

// The value in TOML syntax, for the schedule's message.
std::string toml_syntax(const toml::Value& value) {
  // Recurses through arrays and tables, so [1, 2.0] is written back as "[1, 2.0]". The schedule
  // reader handles strings itself, so the String case serves strings nested in a container.
  switch (value.kind()) {
    case toml::Kind::String: return quote_str(value.text());
    case toml::Kind::Float: {
      const double n = value.as_double();
      if (std::isnan(n)) return "nan";
      return float_found_text(n);
    }
    case toml::Kind::Array: {
      std::string out = "[";
      for (size_t i = 0; i < value.array().size(); ++i) {
        if (i > 0) out += ", ";
        out += toml_syntax(value.array()[i]);
      }
      return out + "]";
    }
    case toml::Kind::Table: {
      if (value.table().empty()) return "{}";
      std::string out = "{ ";
      bool first = true;
      for (const auto& [key, entry] : value.table()) {
        if (!first) out += ", ";
        first = false;
        out += key + " = " + toml_syntax(entry.value);
      }
      return out + " }";
    }
    // Integers, booleans and datetimes use the text the value itself provides.
    default:
      return value.text();
  }
}

std::string_view kind_name(const toml::Value& value) {
  switch (value.kind()) {
    case toml::Kind::String: return "string";
    case toml::Kind::Integer: return "integer";
    case toml::Kind::Float: return "float";
    case toml::Kind::Boolean: return "boolean";
    case toml::Kind::Array: return "array";
    case toml::Kind::Table: return "table";
    default: return "datetime";
  }
}

}  // namespace

// The wording follows the value's kind alone, with the width added for integers past 64 bits: 2^64
// gives "integer `18446744073709551616` as i128".
std::string describe_found(const toml::Value& value) {
  switch (value.kind()) {
    case toml::Kind::String:
      return "string " + quote_str(value.text());
    case toml::Kind::Integer:
      switch (integer_range(value)) {
        case IntegerRange::I128: return "integer `" + value.text() + "` as i128";
        case IntegerRange::U128: return "integer `" + value.text() + "` as u128";
        default: return "integer `" + value.text() + "`";
      }
    case toml::Kind::Float:
      return "floating point `" + float_found_text(value.as_double()) + "`";
    case toml::Kind::Boolean:
      return std::string("boolean `") + (value.as_bool() ? "true" : "false") + "`";
    case toml::Kind::Array:
      return "sequence";
    // Tables and datetimes share this name, so a date such as 1979-05-27 is reported as a map.
    default:
      return "map";
  }
}

ReadError invalid_type(const toml::Value& value, std::string_view expectation) {
  // The overflow check comes first, so a number too large to hold is reported as such whatever
  // type was expected.
  if (auto error = unrepresentable(value)) return std::move(*error);
  return read_error("invalid type: " + describe_found(value) + ", expected " + std::string(expectation),
                    value.span());
}

ReadResult<std::string> read_text(const toml::Value& value, std::string_view expectation) {
  if (value.kind() != toml::Kind::String) return std::unexpected(invalid_type(value, expectation));
  return value.text();
}

ReadResult<std::string> read_path_text(const toml::Value& value) { return read_text(value, kExpectPath); }

ReadResult<bool> read_bool(const toml::Value& value) {
  if (value.kind() != toml::Kind::Boolean) return std::unexpected(invalid_type(value, kExpectBool));
  return value.as_bool();
}

ReadResult<std::vector<std::string>> read_text_list(const toml::Value& value) {
  if (value.kind() != toml::Kind::Array) return std::unexpected(invalid_type(value, kExpectSequence));
  std::vector<std::string> texts;
  texts.reserve(value.array().size());
  for (const toml::Value& element : value.array()) {
    // The first bad element ends the read and its error is passed on unchanged, so the range is
    // that of the element and not of the whole array.
    auto text = read_text(element);
    if (!text) return std::unexpected(std::move(text.error()));
    texts.push_back(std::move(*text));
  }
  return texts;
}

ReadResult<uint32_t> read_u32(const toml::Value& value) {
  // The limit passed here is what makes the narrowing cast below lossless.
  auto n = read_unsigned(value, std::numeric_limits<uint32_t>::max(), "u32");
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<uint32_t>(*n);
}

ReadResult<uint64_t> read_u64(const toml::Value& value) {
  return read_unsigned(value, std::numeric_limits<uint64_t>::max(), "u64");
}

ReadResult<uint64_t> read_usize(const toml::Value& value) {
  return read_unsigned(value, std::numeric_limits<uint64_t>::max(), "usize");
}

ReadResult<double> read_f64(const toml::Value& value) { return read_float<double>(value, "f64"); }
ReadResult<float> read_f32(const toml::Value& value) { return read_float<float>(value, "f32"); }

ReadResult<Size> read_size(const toml::Value& value) {
  if (value.kind() == toml::Kind::String) return parsed_at(value, parse_size(value.text()));
  if (value.kind() == toml::Kind::Integer && fits_64_bits(value)) {
    const std::string& n = value.text();
    // Zero is the one bare number taken as a size, since it needs no unit. The other integers are
    // refused with a hint built from their own digits: 500 suggests "500MB".
    if (n == "0") return 0;
    if (n.starts_with("-")) return fail(value, n + " is not a size: negative");
    return fail(value, n + " is not a size: a unit is required (e.g. \"" + n + "MB\")");
  }
  // Floats are refused in either case; this branch just gives finite-range ones a more helpful
  // message than invalid_type would.
  if (value.kind() == toml::Kind::Float && !value.float_overflow()) {
    return fail(value, plain_float_text(value.as_double()) + " is not a size: use whole numbers with a unit");
  }
  return std::unexpected(invalid_type(value, kExpectSize));
}

ReadResult<FileMode> read_mode(const toml::Value& value) {
  if (value.kind() == toml::Kind::String) return parsed_at(value, parse_mode(value.text()));
  // An integer is refused even when its digits look like a mode, because TOML has already read
  // them as a number in another base.
  if (value.kind() == toml::Kind::Integer && fits_64_bits(value)) {
    const std::string& n = value.text();
    return fail(value, n + ": write modes as octal strings, e.g. \"0" + n + "\" (a TOML number is not octal)");
  }
  return std::unexpected(invalid_type(value, kExpectMode));
}

ReadResult<DurationValue> read_duration(const toml::Value& value) {
  if (value.kind() == toml::Kind::String) return parsed_at(value, parse_duration(value.text()));
  if (value.kind() == toml::Kind::Integer && fits_64_bits(value)) {
    const std::string& n = value.text();
    if (n.starts_with("-")) return fail(value, n + " is not a duration: negative");
    // Negative numbers have returned and the value fits 64 bits, so as_u64 holds a number and can
    // be dereferenced.
    auto seconds = value.as_u64();
    if (*seconds > kMaxDurationSeconds) {
      return fail(value, n + " is not a duration: too large (100 years at most)");
    }
    return *seconds;
  }
  if (value.kind() == toml::Kind::Float && !value.float_overflow()) {
    return fail(value, plain_float_text(value.as_double()) + " is not a duration: use whole seconds");
  }
  return std::unexpected(invalid_type(value, kExpectDuration));
}

ReadResult<ScheduleSpec> parse_schedule_value(const toml::Value& value) {
  // Checked before the branches because the last one formats floats and would otherwise quote an
  // overflowed number as if it had been read.
  if (auto error = unrepresentable(value)) return std::unexpected(std::move(*error));
  std::string text;
  if (value.kind() == toml::Kind::String) {
    text = value.text();
  } else if (value.kind() == toml::Kind::Integer) {
    switch (integer_range(value)) {
      // Numbers up to 2^63 - 1 go on. U64 starts at 2^63 and has its own message; the default is
      // reached by I128 and U128, since Beyond has already returned above.
      case IntegerRange::I64: break;
      case IntegerRange::U64: return fail(value, "u64 value was too large");
      default: return std::unexpected(invalid_type(value, kExpectAnyValue));
    }
    if (value.text().starts_with("-")) {
      return fail(value, "inventory must be a string such as \"0 3 * * *\" or \"4h\", got " + value.text());
    }
    // A non-negative integer joins the string path as its digits, so 3600 and "3600" are judged by
    // the same parser.
    text = value.text();
  } else {
    return fail(value, "inventory must be a string such as \"0 3 * * *\" or \"4h\", got " + toml_syntax(value));
  }
  return parsed_at(value, parse_schedule_text(text));
}

// Returns the position of the word in keywords. read_enumeration casts that position to the
// enumeration, so the words must be listed in the order of the enumerators' values. Both `"webp"`
// and `{ webp = {} }` give the same index.
ReadResult<uint8_t> read_enumeration_index(const toml::Value& value,
                                           std::span<const std::string_view> keywords) {
  if (auto error = unrepresentable(value)) return std::unexpected(std::move(*error));
  if (value.kind() == toml::Kind::String) {
    return parsed_at(value, parse_keyword_index(keywords, value.text()));
  }
  if (value.kind() != toml::Kind::Table) return fail(value, "wanted string or table");
  const toml::Table& table = value.table();
  // Exactly one entry is required, which also makes the begin() dereference below valid.
  if (table.empty()) return fail(value, "wanted exactly 1 element, found 0 elements");
  if (table.size() > 1) return fail(value, "wanted exactly 1 element, more than 1 element");
  const auto& [key, entry] = *table.begin();
  auto index = parse_keyword_index(keywords, key);
  // The key is looked up before its value is examined, so `{ nope = 1 }` is reported as an unknown
  // word, at the key rather than at the table.
  if (!index) return std::unexpected(read_error(std::move(index.error()), entry.key_span));
  const toml::Value& inner = entry.value;
  // The value may carry no content: an empty table or array is accepted, and other errors point at
  // this inner value.
  switch (inner.kind()) {
    case toml::Kind::Table:
      if (!inner.table().empty()) return fail(inner, "expected empty table");
      return *index;
    case toml::Kind::Array:
      if (!inner.array().empty()) return fail(inner, "expected empty array");
      return *index;
    default:
      return fail(inner, "expected table, found " + std::string(kind_name(inner)));
  }
}

}  // namespace tess

// A reader for TOML 1.1.0 documents. It parses text into a tree of values in
// which every key and every value carries its byte range in the text; tables
// list their entries in ascending byte order of the key, integers keep their
// exact digits whatever their size, and nothing in the interface throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess::toml {

// A byte range [begin, end) in the parsed text.
struct Span {
  size_t begin = 0;
  size_t end = 0;

  bool operator==(const Span&) const = default;
};

enum class Kind : uint8_t {
  String,
  Integer,
  Float,
  Boolean,
  OffsetDateTime,
  LocalDateTime,
  LocalDate,
  LocalTime,
  Array,
  Table,
};

// The name by which this reader refers to a date-time value where a
// key name is expected (e.g. when a date-time stands where a table belongs).
inline constexpr std::string_view kDateTimeName = "$__tess_toml_datetime";

class Value;
struct Entry;

using Array = std::vector<Value>;
// Keyed by the decoded key text, so iteration is in ascending byte order.
using Table = std::map<std::string, Entry, std::less<>>;

class Value {
 public:
  // An empty table at span {0, 0}.
  Value() = default;

  static Value make_string(std::string text, Span span);
  // `digits` must be canonical decimal: optional "-", no leading zeros.
  static Value make_integer(std::string digits, Span span);
  static Value make_float(double number, std::string literal, Span span);
  static Value make_boolean(bool b, Span span);
  // `kind` is one of the four date-time kinds; `literal` as written.
  static Value make_date_time(Kind kind, std::string literal, Span span);
  static Value make_array(Array items, Span span);
  static Value make_table(Table entries, Span span);

  Kind kind() const { return kind_; }
  // Scalars: the literal (a string with its quotes). Arrays and inline
  // tables: "[...]" and "{...}". A table made by a header: the header
  // "[a.b]" (the first "[[a]]" for an array of tables). A table made by a
  // dotted key: that part of the key. The root: the whole text.
  Span span() const { return span_; }

  bool is_date_time() const;

  // String: the decoded text. Integer: the exact value in canonical decimal
  // (optional "-", no leading zeros; hex, octal and binary converted).
  // Float: the literal as written (underscores kept). Date-time: the literal
  // as written. Boolean: "true" or "false". Array, table: empty.
  const std::string& text() const { return text_; }
  std::string& text() { return text_; }

  bool as_bool() const { return boolean_; }
  // Float: the value (infinite when the literal overflowed).
  double as_double() const { return number_; }
  // Float: a finite literal whose value is beyond the double range.
  bool float_overflow() const { return float_overflow_; }

  // Integer: the value when it fits the type, else nullopt (also nullopt for
  // every other kind).
  std::optional<int64_t> as_i64() const;
  std::optional<uint64_t> as_u64() const;
  std::optional<__int128> as_i128() const;
  std::optional<unsigned __int128> as_u128() const;

  const Array& array() const { return array_; }
  Array& array() { return array_; }
  const Table& table() const { return table_; }
  Table& table() { return table_; }

  // Table: the value under `key`, or nullptr.
  const Value* find(std::string_view key) const;

 private:
  friend class Parser;

  Value(Kind kind, std::string text, Span span);

  // How a table or array came to be; decides which redefinitions are refused.
  enum class Origin : uint8_t { Plain, Header, ImplicitHeader, Dotted, Inline, TableArray };

  Kind kind_ = Kind::Table;
  Origin origin_ = Origin::Plain;
  bool boolean_ = false;
  bool float_overflow_ = false;
  double number_ = 0.0;
  Span span_;
  std::string text_;
  Array array_;
  Table table_;
};

struct Entry {
  Span key_span;
  Value value;
};

struct ParseError {
  std::string message;  // "duplicate key" for every redefinition
  Span span;            // the offending place
};

// Parses a whole document; the result is a table value spanning the text.
std::expected<Value, ParseError> parse(std::string_view text);

}  // namespace tess::toml

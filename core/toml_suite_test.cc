// Runs the public TOML compliance suite: every valid document must give the
// suite's expected tagged JSON, every invalid one must be refused.
#include <charconv>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/testing/temp_dir.h"
#include "core/toml.h"

namespace tess::toml {
namespace {

// Ends in a slash because callers append relative paths directly. The macro has to expand to a
// string literal, since it is joined to the next literal by adjacency.
const std::string kSuite = TESSALINE_THIRD_PARTY "/toml-test/tests/";

// Reads the suite's own list of files for this TOML version instead of walking the directory, and
// returns paths relative to `kSuite`. The suffix test drops the other listed files, such as the
// JSON expectations.
std::vector<std::string> suite_files(std::string_view prefix) {
  std::vector<std::string> files;
  std::istringstream list(test::read_file(kSuite + "files-toml-1.1.0"));
  for (std::string line; std::getline(list, line);) {
    if (line.starts_with(prefix) && line.ends_with(".toml")) files.push_back(line);
  }
  return files;
}

std::string type_name(Kind kind) {
  switch (kind) {
    case Kind::String: return "string";
    case Kind::Integer: return "integer";
    case Kind::Float: return "float";
    case Kind::Boolean: return "bool";
    case Kind::OffsetDateTime: return "datetime";
    case Kind::LocalDateTime: return "datetime-local";
    case Kind::LocalDate: return "date-local";
    case Kind::LocalTime: return "time-local";
    case Kind::Array: return "array";
    case Kind::Table: return "table";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new Kind is not handled.
  return "?";
}

// The suite's form of a date-time: "T" and "Z" in capitals, seconds always
// present, a fraction without trailing zeros.
std::string normalize_date_time(std::string s) {
  // Index where the time part starts: 11 after a date, 0 for a bare time. It stays npos for a date
  // alone, which is exactly 10 characters and so fails the size test below.
  size_t t = std::string::npos;
  if (s.size() > 10 && s[4] == '-') {
    s[10] = 'T';
    t = 11;
  } else if (s.size() > 2 && s[2] == ':') {
    t = 0;
  }
  if (!s.empty() && s.back() == 'z') s.back() = 'Z';
  if (t == std::string::npos) return s;
  // Seconds go in before any offset: "1979-05-27T07:32Z" has 'Z' at index 16, so it becomes
  // "1979-05-27T07:32:00Z". This must come before the fraction step, which expects seconds at a
  // fixed place.
  if (s.size() <= t + 5 || s[t + 5] != ':') s.insert(t + 5, ":00");
  if (s.size() > t + 8 && s[t + 8] == '.') {
    size_t end = t + 9;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    size_t keep = end;
    while (keep > t + 9 && s[keep - 1] == '0') --keep;
    // Erases from the first surplus zero up to whatever follows the digits, so an offset survives.
    // "07:32:00.500" has end 12 and keep 10, giving "07:32:00.5"; with ".000" no digit is kept, so
    // the dot goes too.
    s.erase(keep == t + 9 ? t + 8 : keep, end - (keep == t + 9 ? t + 8 : keep));
  }
  return s;
}

// Gives nullopt unless the whole string is consumed. `from_chars` rejects a leading plus, so that
// is stripped first; it reads "inf" and "nan" itself.
std::optional<double> parse_double(const std::string& s) {
  std::string_view v = s;
  if (v.starts_with('+')) v.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return d;
}

bool same_scalar(const Value& value, const std::string& expected) {
  switch (value.kind()) {
    case Kind::Float: {
      auto d = parse_double(expected);
      if (!d) return false;
      // NaN never equals itself, so it needs its own test; the sign of a NaN is ignored.
      return std::isnan(*d) ? std::isnan(value.as_double()) : *d == value.as_double();
    }
    case Kind::OffsetDateTime:
    case Kind::LocalDateTime:
    case Kind::LocalDate:
    case Kind::LocalTime:
      return normalize_date_time(value.text()) == normalize_date_time(expected);
    default:
      // Works for integers because `text()` is canonical decimal, and for booleans because it is
      // "true" or "false".
      return value.text() == expected;
  }
}

// Empty when `value` matches `expected`, else where and how it differs.
std::string difference(const Value& value, const nlohmann::json& expected, const std::string& path) {
  if (value.kind() == Kind::Table) {
    // With equal sizes and unique keys on both sides, finding each parsed key in `expected` also
    // proves that no expected key is missing.
    if (!expected.is_object() || expected.size() != value.table().size()) return path + ": table differs";
    for (const auto& [key, entry] : value.table()) {
      if (!expected.contains(key)) return path + ": unexpected key " + key;
      std::string d = difference(entry.value, expected.at(key), path + "." + key);
      if (!d.empty()) return d;
    }
    return "";
  }
  if (value.kind() == Kind::Array) {
    if (!expected.is_array() || expected.size() != value.array().size()) return path + ": array differs";
    for (size_t i = 0; i < value.array().size(); ++i) {
      std::string d = difference(value.array()[i], expected[i], path + "[" + std::to_string(i) + "]");
      if (!d.empty()) return d;
    }
    return "";
  }
  // Must precede the lookups below: `operator[]` on a const json object requires the key to exist.
  if (!expected.is_object() || !expected.contains("type") || !expected.contains("value")) {
    return path + ": scalar where the suite has none";
  }
  std::string type = expected["type"].get<std::string>();
  std::string text = expected["value"].get<std::string>();
  if (type != type_name(value.kind())) return path + ": type " + type_name(value.kind()) + ", expected " + type;
  if (!same_scalar(value, text)) return path + ": value \"" + value.text() + "\", expected \"" + text + "\"";
  return "";
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

TEST(TomlSuite, ValidDocumentsGiveTheExpectedTree) {
  std::vector<std::string> failures;
  std::vector<std::string> files = suite_files("valid/");
  // Without this, an empty or unread list would let the test pass having checked nothing.
  ASSERT_GT(files.size(), 100u);
  for (const std::string& file : files) {
    auto doc = parse(test::read_file(kSuite + file));
    if (!doc) {
      failures.push_back(file + ": " + doc.error().message + " at " + std::to_string(doc.error().span.begin));
      continue;
    }
    // Drops the 5 characters of ".toml", which `suite_files` guarantees are there.
    std::string json_file = kSuite + file.substr(0, file.size() - 5) + ".json";
    // The `false` turns off exceptions, so malformed JSON comes back as a discarded value and is
    // reported for that file while the loop goes on.
    nlohmann::json expected = nlohmann::json::parse(test::read_file(json_file), nullptr, false);
    if (expected.is_discarded()) {
      failures.push_back(file + ": unreadable expectation");
      continue;
    }
    // The root path is empty, so a reported place reads on from the file name, as in
    // "valid/x.toml.a[0]: ...".
    std::string d = difference(*doc, expected, "");
    if (!d.empty()) failures.push_back(file + d);
  }
  EXPECT_TRUE(failures.empty()) << join(failures);
}

TEST(TomlSuite, InvalidDocumentsAreRefused) {
  std::vector<std::string> failures;
  std::vector<std::string> files = suite_files("invalid/");
  ASSERT_GT(files.size(), 100u);
  for (const std::string& file : files) {
    // A result that holds a value means the document was accepted, which is the failure here. The
    // error's message and span are not compared.
    if (parse(test::read_file(kSuite + file))) failures.push_back(file);
  }
  EXPECT_TRUE(failures.empty()) << join(failures);
}

}  // namespace
}  // namespace tess::toml

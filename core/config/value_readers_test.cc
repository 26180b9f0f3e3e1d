/*
 * Checks the readers through short TOML literals: each literal is parsed as a one-line document,
 * its value is passed to a reader, and the outcome is compared as a value or as an exact message.
 * The message tests run over tables of cases, with "<accepted>" standing for a successful read.
 * Separate tests parse whole documents where the position of an error matters, because spans are
 * offsets into the text. The last test checks the keyword conversions without TOML.
 */
#include "core/config/value_readers.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/toml.h"

namespace tess {
namespace {

// The value of key `v` in a one-line document.
toml::Value value_of(const std::string& literal) {
  // The literal is pasted in as written, so string cases must bring their own TOML quotes.
  auto doc = toml::parse("v = " + literal + "\n");
  EXPECT_TRUE(doc.has_value()) << literal;
  // Returned by value, so the result does not refer into the document, which ends with this
  // function.
  return doc->table().at("v").value;
}

// T is named by the caller because it cannot be deduced from the reader; Reader is deduced, so
// functions and lambdas both work.
template <typename T, typename Reader>
std::string error_of(Reader reader, const std::string& literal) {
  ReadResult<T> result = reader(value_of(literal));
  // A marker instead of a failure, so a case table can also state that a literal is accepted.
  if (result) return "<accepted>";
  return result.error().message;
}

TEST(ReadPlain, Messages) {
  // A plain function pointer lets readers with different result types share one table. The lambdas
  // below convert to it because they capture nothing.
  struct Case {
    std::string (*read)(const std::string&);
    const char* literal;
    const char* message;
  };
  // read_text needs a wrapper of its own: its default expectation is not part of the function's
  // type, so it could not be called through a pointer with one argument.
  const auto text = [](const std::string& l) {
    return error_of<std::string>([](const toml::Value& v) { return read_text(v); }, l);
  };
  const auto path = [](const std::string& l) { return error_of<std::string>(read_path_text, l); };
  const auto boolean = [](const std::string& l) { return error_of<bool>(read_bool, l); };
  const auto list = [](const std::string& l) { return error_of<std::vector<std::string>>(read_text_list, l); };
  const auto u32 = [](const std::string& l) { return error_of<uint32_t>(read_u32, l); };
  const auto u64 = [](const std::string& l) { return error_of<uint64_t>(read_u64, l); };
  const auto usize = [](const std::string& l) { return error_of<uint64_t>(read_usize, l); };
  const auto f64 = [](const std::string& l) { return error_of<double>(read_f64, l); };
  const auto f32 = [](const std::string& l) { return error_of<float>(read_f32, l); };
  // The large integers sit on the edges of the ranges: 4294967296 is 2^32, one past u32;
  // 18446744073709551616 is 2^64, the first i128; the u128 case is 2^127; and 2^128 overflows. A
  // negative number within 64 bits is an invalid value, while one below -2^63 is an invalid type.
  const Case cases[] = {
      {usize, "-1", "invalid value: integer `-1`, expected usize"},
      {usize, "true", "invalid type: boolean `true`, expected usize"},
      {usize, "\"4\"", "invalid type: string \"4\", expected usize"},
      {usize, "4.0", "invalid type: floating point `4.0`, expected usize"},
      {usize, "{}", "invalid type: map, expected usize"},
      {u32, "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {u32, "60.0", "invalid type: floating point `60.0`, expected u32"},
      {u64, "-1", "invalid value: integer `-1`, expected u64"},
      {u64, "18446744073709551616", "invalid type: integer `18446744073709551616` as i128, expected u64"},
      {u64, "170141183460469231731687303715884105728",
       "invalid type: integer `170141183460469231731687303715884105728` as u128, expected u64"},
      {u64, "-9223372036854775809", "invalid type: integer `-9223372036854775809` as i128, expected u64"},
      {u64, "340282366920938463463374607431768211456", "integer number overflowed"},
      {boolean, "1", "invalid type: integer `1`, expected a boolean"},
      {boolean, "\"yes\"", "invalid type: string \"yes\", expected a boolean"},
      {path, "5", "invalid type: integer `5`, expected path string"},
      {path, "1979-05-27", "invalid type: map, expected path string"},
      {text, "[1]", "invalid type: sequence, expected a string"},
      {text, "\"a\\tb\"", "<accepted>"},
      {list, "\"jpg\"", "invalid type: string \"jpg\", expected a sequence"},
      {list, "[\"jpg\", 1]", "invalid type: integer `1`, expected a string"},
      {f64, "\"0.1\"", "invalid type: string \"0.1\", expected f64"},
      {f64, "1e400", "floating-point number overflowed"},
      {f32, "true", "invalid type: boolean `true`, expected f32"},
  };
  // The literal is printed on failure, as the loop's line number alone would not tell which case
  // failed.
  for (const Case& c : cases) EXPECT_EQ(c.read(c.literal), c.message) << c.literal;
}

TEST(ReadPlain, Values) {
  // The largest accepted values, 2^32 - 1 and 2^64 - 1. The second does not fit a signed 64-bit
  // integer, so it takes the U64 branch of read_unsigned.
  EXPECT_EQ(read_u32(value_of("4294967295")), 4294967295u);
  EXPECT_EQ(read_u64(value_of("18446744073709551615")), 18446744073709551615ull);
  // Integers without a point are valid input for the float readers.
  EXPECT_EQ(read_f64(value_of("0")), 0.0);
  EXPECT_EQ(read_f64(value_of("2")), 2.0);
  EXPECT_EQ(read_f32(value_of("80")), 80.0f);
  EXPECT_EQ(read_f32(value_of("80.0")), 80.0f);
  // 1e300 is a finite double, so it is not an overflow for the reader, but it is beyond the float
  // maximum of about 3.4e38 and becomes infinity.
  EXPECT_TRUE(std::isinf(*read_f32(value_of("1e300"))));
  EXPECT_EQ(read_text_list(value_of("[]")), std::vector<std::string>{});
  EXPECT_EQ(read_text_list(value_of("['a', \"b\"]")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read_path_text(value_of("\"\"")), "");
}

TEST(ReadPlain, ErrorsPointAtTheValue) {
  auto doc = toml::parse("v = [\"jpg\", 1]\n");
  auto result = read_text_list(doc->table().at("v").value);
  ASSERT_FALSE(result);
  // Offsets start at 0 and the end is exclusive: the array opens at 4, "jpg" with its quotes
  // covers 5 to 10, and the digit 1 is at 12.
  EXPECT_EQ(result.error().span, (TextSpan{12, 13}));
}

TEST(ReadSyntaxes, Messages) {
  struct Case {
    std::string (*read)(const std::string&);
    const char* literal;
    const char* message;
  };
  const auto size = [](const std::string& l) { return error_of<Size>(read_size, l); };
  const auto mode = [](const std::string& l) { return error_of<FileMode>(read_mode, l); };
  const auto duration = [](const std::string& l) { return error_of<DurationValue>(read_duration, l); };
  const auto schedule = [](const std::string& l) { return error_of<ScheduleSpec>(parse_schedule_value, l); };
  // These cases tell a reader's own wording from the general one: size and duration explain
  // floats, mode leaves them to invalid_type. 0o644 is quoted as 420 (6*64 + 4*8 + 4) because an
  // integer's text is decimal. The float 2.0 appears as "2" because these messages use
  // plain_float_text directly. 3153600001 is one second more than 100 years of 365 days.
  const Case cases[] = {
      {size, "500", "500 is not a size: a unit is required (e.g. \"500MB\")"},
      {size, "-1", "-1 is not a size: negative"},
      {size, "1.5", "1.5 is not a size: use whole numbers with a unit"},
      {size, "true", "invalid type: boolean `true`, expected a size such as \"500MB\" or \"1GB\", or \"0\""},
      {size, "\"5120\"",
       "\"5120\" is not a size: a unit is required (use e.g. 500MB or 1GB; \"0\" disables)"},
      {mode, "644", "644: write modes as octal strings, e.g. \"0644\" (a TOML number is not octal)"},
      {mode, "0o644", "420: write modes as octal strings, e.g. \"0420\" (a TOML number is not octal)"},
      {mode, "1.0", "invalid type: floating point `1.0`, expected an octal string such as \"0644\""},
      {duration, "-1", "-1 is not a duration: negative"},
      {duration, "1.5", "1.5 is not a duration: use whole seconds"},
      {duration, "2.0", "2 is not a duration: use whole seconds"},
      {duration, "3153600001", "3153600001 is not a duration: too large (100 years at most)"},
      {duration, "[]",
       "invalid type: sequence, expected a duration such as \"5s\", \"2h\", \"1h30m\" or a number of seconds"},
      {schedule, "-5", "inventory must be a string such as \"0 3 * * *\" or \"4h\", got -5"},
      {schedule, "true", "inventory must be a string such as \"0 3 * * *\" or \"4h\", got true"},
      {schedule, "0", "inventory \"0\": an interval must be longer than 0"},
      {schedule, "9223372036854775808", "u64 value was too large"},
      {schedule, "18446744073709551616",
       "invalid type: integer `18446744073709551616` as i128, expected any valid TOML value"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.literal), c.message) << c.literal;
}

TEST(ReadSyntaxes, Values) {
  EXPECT_EQ(read_size(value_of("0")), 0u);
  // MB counts in powers of 1024: 10 * 1024 * 1024 = 10485760.
  EXPECT_EQ(read_size(value_of("\"10MB\"")), 10485760u);
  // The expected number is a C++ octal literal, equal to 420, which shows that the string's digits
  // are read in base 8.
  EXPECT_EQ(read_mode(value_of("\"0644\"")), 0644u);
  EXPECT_EQ(read_duration(value_of("30")), 30u);
  EXPECT_EQ(read_duration(value_of("0")), 0u);
  // A bare integer becomes an interval with the same number, while "@daily" is kept as written in
  // a cron schedule.
  EXPECT_EQ(parse_schedule_value(value_of("3600")), ScheduleSpec(IntervalSchedule{3600}));
  EXPECT_EQ(parse_schedule_value(value_of("\"@daily\"")), ScheduleSpec(CronSchedule{"@daily"}));
}

// E appears in no parameter, so each call has to name the enumeration.
template <typename E>
std::string enum_error(const std::string& literal) {
  auto result = read_enumeration<E>(value_of(literal));
  return result ? "<accepted>" : result.error().message;
}

TEST(ReadEnumeration, Messages) {
  // Words must match exactly, so a capital letter or a leading space makes them unknown. The table
  // cases follow the reader's order of checks: number of entries, then the key, then the value,
  // which is why `{ nope = 1 }` complains about the key and not about the 1.
  const std::pair<std::string, std::string> policy[] = {
      {"\"Smallest\"", "unknown variant `Smallest`, expected one of `webp`, `avif`, `smallest`"},
      {"\" webp\"", "unknown variant ` webp`, expected one of `webp`, `avif`, `smallest`"},
      {"\"\"", "unknown variant ``, expected one of `webp`, `avif`, `smallest`"},
      {"[\"webp\"]", "wanted string or table"},
      {"3", "wanted string or table"},
      {"{}", "wanted exactly 1 element, found 0 elements"},
      {"{ webp = {}, avif = {} }", "wanted exactly 1 element, more than 1 element"},
      {"{ webp = 1 }", "expected table, found integer"},
      {"{ webp = \"x\" }", "expected table, found string"},
      {"{ webp = { a = 1 } }", "expected empty table"},
      {"{ webp = [1] }", "expected empty array"},
      {"{ nope = 1 }", "unknown variant `nope`, expected one of `webp`, `avif`, `smallest`"},
      {"{ smallest = [] }", "<accepted>"},
  };
  for (const auto& [literal, message] : policy) EXPECT_EQ(enum_error<Policy>(literal), message) << literal;
  // With two keywords the message joins them with "or"; with three or more it lists them after
  // "one of".
  EXPECT_EQ(enum_error<IccPolicy>("\"convert_to_srgb\""),
            "unknown variant `convert_to_srgb`, expected `keep` or `convert-to-srgb`");
  EXPECT_EQ(enum_error<LogLevel>("\"warning\""),
            "unknown variant `warning`, expected one of `error`, `warn`, `info`, `debug`");
  EXPECT_EQ(enum_error<Records>("false"), "wanted string or table");
  EXPECT_EQ(enum_error<Serve>("\"fpm\""), "unknown variant `fpm`, expected `php` or `direct`");
  EXPECT_EQ(enum_error<LogFormat>("\"xml\""), "unknown variant `xml`, expected `text` or `json`");
  EXPECT_EQ(enum_error<Background>("\"on\""), "unknown variant `on`, expected `auto` or `off`");
  EXPECT_EQ(enum_error<AvifPreset>("\"slow\""),
            "unknown variant `slow`, expected one of `balanced`, `compact`, `fast`");
}

TEST(ReadEnumeration, TableFormsAndPositions) {
  // A dotted key and a section header both produce the one-entry table that the reader accepts, so
  // all the forms are tried in one document. The spans below count from its start, so changing the
  // text moves them.
  auto doc = toml::parse("policy.smallest = {}\n[icc]\nkeep = []\n[records]\nauto = 5\n[log]\nzz = {}\n");
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(read_enumeration<Policy>(doc->table().at("policy").value), Policy::Smallest);
  EXPECT_EQ(read_enumeration<IccPolicy>(doc->table().at("icc").value), IccPolicy::Keep);
  // `auto` passes the key lookup, so the error comes from the 5, at offset 54.
  auto records = read_enumeration<Records>(doc->table().at("records").value);
  EXPECT_EQ(records.error().span, (TextSpan{54, 55}));  // the entry's value
  auto level = read_enumeration<LogLevel>(doc->table().at("log").value);
  // `zz` is no log level, so its empty table is never examined and the span covers the two letters
  // of the key.
  EXPECT_EQ(level.error().span, (TextSpan{62, 64}));  // the key
}

// Covers both directions, enumerator to word and word to enumerator. The spelling uses hyphens
// between words, and the upper-case "WEBP" is refused because matching is case-sensitive.
TEST(Keywords, WrittenAsRead) {
  EXPECT_EQ(keyword(Policy::Smallest), "smallest");
  EXPECT_EQ(keyword(IccPolicy::ConvertToSrgb), "convert-to-srgb");
  EXPECT_EQ(keyword(AvifPreset::Balanced), "balanced");
  EXPECT_EQ(keyword(LogLevel::Debug), "debug");
  EXPECT_EQ(parse_keyword<Serve>("direct"), Serve::Direct);
  EXPECT_FALSE(parse_keyword<Policy>("WEBP"));
}

}  // namespace
}  // namespace tess

/*
 * Checks the spellings a section may have, the message for each kind of bad input and the place an
 * error points at. Each case parses a short TOML text and hands the value under one key to a
 * section reader. The readers do not know the name of their section, so the tests add it to the
 * error themselves, as any caller must.
 */
#include "core/config/sections.h"

#include <gtest/gtest.h>

#include "core/toml.h"

namespace tess {
namespace {

// Owns the parsed tree, so values taken from it by reference are good only as long as the Doc
// lives.
struct Doc {
  std::string text;
  toml::Value root;
  // `at` throws on a missing key, so a misspelt key fails the test instead of reading some default
  // value.
  const toml::Value& operator[](const std::string& key) const { return root.table().at(key).value; }
};

Doc parse(std::string text) {
  auto root = toml::parse(text);
  EXPECT_TRUE(root.has_value()) << text;
  // EXPECT_TRUE records a parse failure but does not stop, so a default value has to fill the
  // root.
  return Doc{std::move(text), root ? std::move(*root) : toml::Value()};
}

// The rendered message of a failing section reader, the key in front.
template <typename Reader>
std::string failure(Reader reader, const std::string& key, const std::string& text) {
  Doc doc = parse(text);
  auto result = reader(doc[key]);
  // Equals none of the expected messages, so a wrongly accepted input shows up as a plain
  // mismatch.
  if (result) return "<accepted>";
  // `under` returns a reference into `result`; the error is moved out into an object of its own.
  ReadError error = std::move(result.error()).under(key);
  return error.message;
}

TEST(ReadInputWebp, FormsOfTheSection) {
  // A header, an inline table and an array, all without content, give a record with nothing set.
  for (const char* text : {"[webp]\n", "webp = {}\n", "webp = []\n"}) {
    EXPECT_EQ(read_input_webp(parse(text)["webp"]), InputWebp{}) << text;
  }
  EXPECT_EQ(*read_input_webp(parse("webp.quality = 90\n")["webp"]),
            *read_input_webp(parse("[webp]\nquality = 90\n")["webp"]));
  // An integer is accepted where the member is a float.
  EXPECT_EQ(read_input_webp(parse("[webp]\nquality = 80\n")["webp"])->quality, 80.0f);
  const InputWebp positional{.quality = 75.0f, .lossless_png = true};
  EXPECT_EQ(read_input_webp(parse("webp = [75, true]\n")["webp"]), positional);
  // The third element has no field to go to and is ignored, not refused.
  EXPECT_EQ(read_input_webp(parse("webp = [75, true, 1]\n")["webp"]), positional);
}

TEST(ReadInputLog, Positional) {
  auto log = read_input_log(parse("log = [\"debug\", \"json\"]\n")["log"]);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->level, LogLevel::Debug);
  EXPECT_EQ(log->format, LogFormat::Json);
  EXPECT_FALSE(log->file || log->max_size_mb || log->keep);
  // 4294967295 is 2^32 - 1, the largest value the member can hold; one more is refused in the
  // messages below.
  EXPECT_EQ(read_input_log(parse("[log]\nkeep = 4294967295\n")["log"])->keep, 4294967295u);
}

TEST(ReadInputAvif, PresetAsTable) {
  // An enumeration may also be written as a table whose key is the variant's name, here `fast`
  // with an empty array as its content.
  auto avif = read_input_avif(parse("avif = { preset = { fast = [] } }\n")["avif"]);
  ASSERT_TRUE(avif);
  EXPECT_EQ(avif->preset, AvifPreset::Fast);
}

TEST(Sections, Messages) {
  struct Case {
    // The lambdas below capture nothing and so convert to this pointer, which lets one list mix
    // the three sections.
    std::string (*read)(const std::string&);
    const char* text;
    const char* message;
  };
  const auto webp = [](const std::string& t) { return failure(read_input_webp, "webp", t); };
  const auto avif = [](const std::string& t) { return failure(read_input_avif, "avif", t); };
  const auto log = [](const std::string& t) { return failure(read_input_log, "log", t); };
  // Two cases hold two faults each and show which one is reported: `file` comes before `level`,
  // and `keep` before the unknown `zzz`, although each is written second. That fits sorted keys,
  // not the order of the text.
  const Case cases[] = {
      {webp, "webp = 5\n", "invalid type: integer `5`, expected struct InputWebp"},
      {log, "log = \"debug\"\n", "invalid type: string \"debug\", expected struct InputLog"},
      {webp, "[webp]\nQuality = 80\n", "unknown field `Quality`, expected `quality` or `lossless_png`"},
      {avif, "[avif]\nspeed = 6\n", "unknown field `speed`, expected one of `preset`, `quality`, `threads`"},
      {avif, "[avif]\nquality = 4294967296\n", "invalid value: integer `4294967296`, expected u32"},
      {avif, "[avif]\nquality = 60.0\n", "invalid type: floating point `60.0`, expected u32"},
      {log, "[log]\nmax_size_mb = -1\n", "invalid value: integer `-1`, expected u64"},
      {log, "[log]\nfile = 5\n", "invalid type: integer `5`, expected a string"},
      {log, "[log]\nlevel = 1\nfile = 2\n", "invalid type: integer `2`, expected a string"},
      {log, "[log]\nzzz = 1\nkeep = \"x\"\n", "invalid type: string \"x\", expected u32"},
      {log, "[log]\nlevel = 3\n", "wanted string or table"},
      {log, "[log]\nlevel = \"warning\"\n",
       "unknown variant `warning`, expected one of `error`, `warn`, `info`, `debug`"},
      {webp, "webp = [true]\n", "invalid type: boolean `true`, expected f32"},
      {webp, "webp = 1979-05-27\n",
       "unknown field `$__tess_toml_datetime`, expected `quality` or `lossless_png`"},
      {webp, "webp = 1e400\n", "floating-point number overflowed"},
      {log, "log = { keep = { a = 1 } }\n", "invalid type: map, expected u32"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.message) << c.text;
}

TEST(Sections, Placement) {
  struct Case {
    const char* text;
    TextSpan span;
    std::vector<std::string> path;
  };
  // The header `[webp]` and its line feed take 7 bytes, so `Quality` spans 7 to 14, and a value
  // after `quality = ` starts at 17. Only a bad value under a known key adds that key to the path;
  // an unknown key or an array element leaves the section's name alone there.
  const Case cases[] = {
      {"webp = 5\n", {7, 8}, {"webp"}},                             // the section value
      {"[webp]\nQuality = 80\n", {7, 14}, {"webp"}},                 // the key
      {"[webp]\nquality = true\n", {17, 21}, {"webp", "quality"}},   // the value
      {"webp = [1, \"x\"]\n", {11, 14}, {"webp"}},                   // the element
  };
  for (const Case& c : cases) {
    Doc doc = parse(c.text);
    auto result = read_input_webp(doc["webp"]);
    ASSERT_FALSE(result) << c.text;
    ReadError error = std::move(result.error()).under("webp");
    EXPECT_EQ(error.span, c.span) << c.text;
    EXPECT_EQ(error.key_path, c.path) << c.text;
  }
}

}  // namespace
}  // namespace tess

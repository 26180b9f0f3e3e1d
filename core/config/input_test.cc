/*
 * Checks how configuration text becomes an Input and how the first fault in it is worded. Cases go
 * through read_input when held values or the mere presence of keys matter, and through
 * parse_config_text when the rendered message matters. message_of cuts that message down to its
 * last line, so most comparisons are about wording alone, while a few tests compare the position
 * and caret lines as well. The tests share only constant text, so their order does not matter.
 */
#include "core/config/input.h"
#include "core/config/model.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

// The last line of the rendered error: the message itself.
std::string message_of(std::string_view text) {
  auto input = parse_config_text(text);
  // A text that reads without fault gives this marker, so a case that expected a refusal fails as
  // a plain text mismatch.
  if (input) return "(no error)";
  const std::string& full = input.error().message;
  // The position, the quoted source and the carets come before the message. Of a five-line
  // rendering only the fifth line is kept, and a message without a newline comes back whole.
  size_t newline = full.rfind('\n');
  return newline == std::string::npos ? full : full.substr(newline + 1);
}

TEST(ReadInput, EmptyAndCommentOnlyFilesSetNothing) {
  for (std::string_view text : {"", "# only a comment\n\n"}) {
    auto input = read_input(text);
    ASSERT_TRUE(input);
    EXPECT_TRUE(list_present_keys(*input).empty());
  }
}

// Must follow kInputKeys in spelling and order. A key added there but not here breaks each
// comparison that ends on this list.
const std::string kAllKeys =
    "`form`, `root`, `cache_dir`, `state_dir`, `policy`, `min_saving`, `extensions`, `exclude`, "
    "`icc`, `max_pixels`, `max_frames`, `min_size`, `max_size`, `compare_inode`, `records`, "
    "`records_map_size_mb`, `records_max_readers`, `short_cache`, `long_cache`, `jobs`, "
    "`min_free`, `debug_header`, `group`, `file_mode`, `dir_mode`, `inventory`, `settle`, "
    "`listen`, `origin`, `origin_host`, `origin_timeout`, `error_cache`, `revalidate`, "
    "`admin_token_sha256`, `background`, `serve`, `webp`, `avif`, `log`";

TEST(ReadInput, UnknownKeyIsRenderedAtTheKey) {
  auto input = parse_config_text("root = \"/srv\"\ncolour = 1\n");
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error().kind, ErrorKind::Configuration);
  // The six carets span the letters of `colour`, so the error's range is the key itself, not its
  // value or the whole line.
  EXPECT_EQ(input.error().message,
            "TOML parse error at line 2, column 1\n"
            "  |\n"
            "2 | colour = 1\n"
            "  | ^^^^^^\n"
            "unknown field `colour`, expected one of " + kAllKeys);
}

TEST(ReadInput, KeysMatchByExactText) {
  EXPECT_EQ(message_of("Root = \"/srv\""), "unknown field `Root`, expected one of " + kAllKeys);
  // Quotes around a key are TOML syntax and not part of its name, so this sets the same field as a
  // bare `root`, while the capital in `Root` makes another key.
  auto input = read_input("\"root\" = \"/srv\"");
  ASSERT_TRUE(input);
  EXPECT_EQ(input->root, std::filesystem::path("/srv"));
}

TEST(ReadInput, FirstFaultInByteOrderOfKeysWins) {
  // `jobs` sorts before `zoom`, so its wrong kind is reported although `zoom` stands first in the
  // text. In the next case `colour` sorts before `jobs`.
  EXPECT_EQ(message_of("zoom = 1\njobs = true\n"), "invalid type: boolean `true`, expected usize");
  EXPECT_EQ(message_of("jobs = true\ncolour = 1\n"),
            "unknown field `colour`, expected one of " + kAllKeys);
  // A syntax fault anywhere comes before every key's fault.
  auto syntax = parse_config_text("colour = 1\njobs = true\nroot = = 3\n");
  ASSERT_FALSE(syntax);
  // The second `=` of `root = = 3` is the eighth character of the third line.
  EXPECT_TRUE(syntax.error().message.starts_with("TOML parse error at line 3, column 8\n")) << syntax.error().message;
}

TEST(ReadInput, DuplicateKeyIsASyntaxFault) {
  EXPECT_EQ(message_of("jobs = 1\njobs = 2\n"), "duplicate key");
  // A repeated table header is a duplicate even when the two bodies have no key in common.
  EXPECT_EQ(message_of("[avif]\nquality = 1\n[avif]\nthreads = 2\n"), "duplicate key");
}

TEST(ReadInput, PlainValueMessages) {
  struct Case {
    std::string_view text;
    std::string message;
  };
  // 4294967296 is 2^32, one more than a u32 holds. In the last case `keep` sorts before `zzz`, so
  // byte order decides inside a section too.
  const Case cases[] = {
      {"jobs = \"4\"", "invalid type: string \"4\", expected usize"},
      {"jobs = 4.0", "invalid type: floating point `4.0`, expected usize"},
      {"jobs = -1", "invalid value: integer `-1`, expected usize"},
      {"max_frames = 4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"min_saving = \"0.1\"", "invalid type: string \"0.1\", expected f64"},
      {"compare_inode = \"yes\"", "invalid type: string \"yes\", expected a boolean"},
      {"compare_inode = 1", "invalid type: integer `1`, expected a boolean"},
      {"extensions = \"jpg\"", "invalid type: string \"jpg\", expected a sequence"},
      {"extensions = [\"jpg\", 1]", "invalid type: integer `1`, expected a string"},
      {"root = 1979-05-27", "invalid type: map, expected path string"},
      {"root = 5", "invalid type: integer `5`, expected path string"},
      {"webp = 80", "invalid type: integer `80`, expected struct InputWebp"},
      {"[jobs]\n", "invalid type: map, expected usize"},
      {"serve = \"fpm\"", "unknown variant `fpm`, expected `php` or `direct`"},
      {"policy = \"Smallest\"", "unknown variant `Smallest`, expected one of `webp`, `avif`, `smallest`"},
      {"max_pixels = 99999999999999999999",
       "invalid type: integer `99999999999999999999` as i128, expected u64"},
      {"inventory = -5", "inventory must be a string such as \"0 3 * * *\" or \"4h\", got -5"},
      {"file_mode = 420", "420: write modes as octal strings, e.g. \"0420\" (a TOML number is not octal)"},
      {"min_size = 5120", "5120 is not a size: a unit is required (e.g. \"5120MB\")"},
      {"[log]\nmax_size_mb = -1\n", "invalid value: integer `-1`, expected u64"},
      {"[log]\nzzz = 1\nkeep = \"x\"\n", "invalid type: string \"x\", expected u32"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(c.text), c.message) << c.text;
}

TEST(ReadInput, ValuesTakeTheirHeldForm) {
  auto input = read_input(
      "min_saving = 0\nmax_frames = 4294967295\nmin_size = 0\nsettle = 2\ninventory = 3600\n"
      "root = \"\"\nextensions = []\nmin_free = \"1GB\"\nfile_mode = \"0600\"\n"
      "webp.quality = 90\n[log]\nlevel = \"debug\"\n");
  ASSERT_TRUE(input) << render_read_error(input.error());
  // Integers are accepted where a float is held: 0 becomes 0.0 here, and 90 becomes 90.0f for the
  // webp quality below.
  EXPECT_EQ(input->min_saving, 0.0);
  EXPECT_EQ(input->max_frames, 4294967295u);
  // A bare 0 is a size without a unit, whereas the bare 5120 in the table above is refused.
  EXPECT_EQ(input->min_size, 0u);
  EXPECT_EQ(input->settle, 2u);
  EXPECT_EQ(input->inventory, ScheduleSpec(IntervalSchedule{3600}));
  // An empty string still sets the field, to an empty path, which differs from a key that is not
  // given.
  EXPECT_EQ(input->root, std::filesystem::path());
  EXPECT_EQ(input->extensions, std::vector<std::string>());
  // Size units are powers of 1024: 1 * 1024^3 = 1073741824.
  EXPECT_EQ(input->min_free, 1073741824u);
  EXPECT_EQ(input->file_mode, 0600u);
  ASSERT_TRUE(input->webp);
  EXPECT_EQ(input->webp->quality, 90.0f);
  ASSERT_TRUE(input->log);
  EXPECT_EQ(input->log->level, LogLevel::Debug);
  EXPECT_FALSE(input->avif);
}

TEST(ReadInput, SectionErrorIsRenderedInsideTheSection) {
  auto input = parse_config_text("root = \"/srv\"\n\n[avif]\nquality = -5\n");
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error().message,
            "TOML parse error at line 4, column 11\n"
            "  |\n"
            "4 | quality = -5\n"
            "  |           ^^\n"
            "invalid value: integer `-5`, expected u32");
}

}  // namespace
}  // namespace tess

/*
 * Pins down the JSON form of a record and the reading of a file's size, time and identity.
 * Encoding is compared byte for byte and decoded back; decoding is then tried on hand-written
 * texts, first on variations it must accept and then on ones it must refuse. The file tests set
 * modification times on real files and follow the values through read_file_stat into
 * to_modified_time.
 */
#include "core/record.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "core/testing/temp_dir.h"

namespace tess {
namespace {

namespace fs = std::filesystem;

// In order: size, mtime, nanoseconds, inode and device. The text below spells out the same values,
// so the two must change together.
const FileStat kStat{1234, 1700000000, 5, 77, 2049};
const std::string kStatJson =
    "{\"size\":1234,\"mtime\":1700000000,\"mtime_nsec\":5,\"inode\":77,\"device\":2049}";

// Outcomes, digest and notes that are absent or empty are left out, while a missing inode or
// device is written as null. A list holding one empty note is not an empty list and appears as
// [""].
TEST(EncodeRecord, ByteForByte) {
  // The third case covers escaping: the quote, backslash, newline and byte 0x01 are escaped, while
  // 0x7f and the UTF-8 letter go through as they are. The last one takes the largest unsigned and
  // the smallest signed 64-bit number, which a detour through a double could not keep in general.
  const struct {
    Record record;
    std::string json;
  } cases[] = {
      {Record{kStat, std::nullopt, std::nullopt, 1700000100, {}, std::nullopt},
       "{\"source\":" + kStatJson + ",\"converted_at\":1700000100}"},
      {Record{FileStat{0, -2, 0, std::nullopt, std::nullopt}, Outcome::adopted(900),
              Outcome::rejected(950), -5, {"IccKept", "OrientationApplied(6)"}, "ab12"},
       "{\"source\":{\"size\":0,\"mtime\":-2,\"mtime_nsec\":0,\"inode\":null,\"device\":null},"
       "\"webp\":{\"result\":\"adopted\",\"size\":900},"
       "\"avif\":{\"result\":\"rejected\",\"size\":950},\"converted_at\":-5,"
       "\"notes\":[\"IccKept\",\"OrientationApplied(6)\"],\"digest\":\"ab12\"}"},
      {Record{kStat, Outcome::failed("say \"no\"\n\u00e9\\\x01\x7f"),
              Outcome::unsupported("size 1x1"), 0, {}, std::nullopt},
       "{\"source\":" + kStatJson +
           ",\"webp\":{\"result\":\"failed\",\"reason\":\"say \\\"no\\\"\\n\u00e9\\\\\\u0001\x7f\"},"
           "\"avif\":{\"result\":\"unsupported\",\"reason\":\"size 1x1\"},\"converted_at\":0}"},
      {Record{kStat, std::nullopt, Outcome::adopted(18446744073709551615ull),
              std::numeric_limits<int64_t>::min(), {""}, std::nullopt},
       "{\"source\":" + kStatJson +
           ",\"avif\":{\"result\":\"adopted\",\"size\":18446744073709551615},"
           "\"converted_at\":-9223372036854775808,\"notes\":[\"\"]}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_record(c.record), c.json);
    // A text that fails to decode gives none, which equals no record, so this checks success and
    // content at once.
    EXPECT_EQ(decode_record(c.json), c.record) << c.json;
  }
}

TEST(DecodeRecord, AcceptedForms) {
  const Record base{kStat, std::nullopt, std::nullopt, 9, {}, std::nullopt};
  // Stands for two texts: a missing mtime_nsec counts as 0, and an inode that is null or missing
  // becomes none.
  Record no_nsec = base;
  no_nsec.source = FileStat{1, 2, 0, std::nullopt, 4};
  Record rejected = base;
  rejected.webp = Outcome::rejected(7);
  // Expected where webp has a stray size and avif a stray reason, both of the wrong type; neither
  // may leak into the outcome.
  Record unused_members = base;
  unused_members.webp = Outcome::failed("r");
  unused_members.avif = Outcome::adopted(3);
  // Members may come in another order, with white space around the whole value. Unknown members
  // are skipped even when repeated or nested, and null for webp, avif or digest means absent.
  const struct {
    std::string json;
    Record record;
  } cases[] = {
      {" \t\r\n{\"converted_at\":9,\"source\":" + kStatJson + "}\n ", base},
      {"{\"source\":{\"mtime\":2,\"size\":1,\"inode\":null,\"device\":4},\"converted_at\":9}",
       no_nsec},
      {"{\"source\":{\"size\":1,\"mtime\":2,\"device\":4},\"converted_at\":9}", no_nsec},
      {"{\"source\":" + kStatJson +
           ",\"converted_at\":9,\"extra\":{\"a\":[1,{\"b\":2,\"b\":3}]},\"extra\":1}",
       base},
      {"{\"source\":" + kStatJson + ",\"webp\":null,\"avif\":null,\"digest\":null,"
                                    "\"converted_at\":9}",
       base},
      {"{\"source\":" + kStatJson +
           ",\"webp\":{\"size\":7,\"result\":\"rejected\",\"other\":true},\"converted_at\":9}",
       rejected},
      // A member the result does not use may hold anything.
      {"{\"source\":" + kStatJson +
           ",\"webp\":{\"size\":{\"a\":[1]},\"result\":\"failed\",\"reason\":\"r\"},"
           "\"avif\":{\"result\":\"adopted\",\"reason\":[null],\"size\":3},\"converted_at\":9}",
       unused_members},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_record(c.json), c.record) << c.json;
}

// A refusal is none for the whole record; no part of a damaged text is used.
TEST(DecodeRecord, Refused) {
  // A complete, valid source, so that cases built on it fail for the one thing they change.
  const std::string s = "\"source\":" + kStatJson;
  // Numbers must be plain integers, so 1.0 and 1e3 fail, and the large ones lie one past their
  // range: 2^63 for converted_at, 2^64 for size and 2^32 for mtime_nsec. Repeating a known member
  // is refused even with an equal value, but a size inside the unknown x does not count as the
  // source's own. Null is refused for notes and mtime_nsec, although both may be missing.
  const std::string cases[] = {
      "",
      "[]",
      "{" + s + "}",                               // converted_at missing
      "{\"converted_at\":1}",                      // source missing
      "{" + s + ",\"converted_at\":1} x",          // text after the value
      "{" + s + ",\"converted_at\":1,\"converted_at\":2}",
      "{" + s + "," + s + ",\"converted_at\":1}",
      "{" + s + ",\"converted_at\":1,\"notes\":null}",
      "{" + s + ",\"converted_at\":1,\"notes\":[1]}",
      "{" + s + ",\"converted_at\":1,\"notes\":[{}]}",
      "{" + s + ",\"converted_at\":1,\"notes\":[[\"a\"]]}",
      "{\"source\":[],\"converted_at\":1}",
      "{" + s + ",\"converted_at\":1,\"webp\":[]}",
      "{" + s + ",\"converted_at\":1,\"digest\":{}}",
      "{\"source\":{\"x\":{\"size\":1},\"size\":1,\"mtime\":0,\"size\":2},\"converted_at\":1}",
      "{" + s + ",\"converted_at\":1.0}",
      "{" + s + ",\"converted_at\":1e3}",
      "{" + s + ",\"converted_at\":9223372036854775808}",
      "{" + s + ",\"converted_at\":1,\"digest\":5}",
      "{\"source\":{\"size\":-1,\"mtime\":0},\"converted_at\":1}",
      "{\"source\":{\"size\":18446744073709551616,\"mtime\":0},\"converted_at\":1}",
      "{\"source\":{\"size\":1},\"converted_at\":1}",
      "{\"source\":{\"size\":1,\"mtime\":0,\"mtime_nsec\":4294967296},\"converted_at\":1}",
      "{\"source\":{\"size\":1,\"mtime\":0,\"mtime_nsec\":null},\"converted_at\":1}",
      "{\"source\":{\"size\":1,\"size\":1,\"mtime\":0},\"converted_at\":1}",
      "{" + s + ",\"converted_at\":1,\"webp\":{\"result\":\"Adopted\",\"size\":1}}",
      "{" + s + ",\"converted_at\":1,\"webp\":{\"size\":1}}",
      "{" + s + ",\"converted_at\":1,\"webp\":{\"result\":\"adopted\"}}",
      "{" + s + ",\"converted_at\":1,\"webp\":{\"result\":\"failed\",\"size\":1}}",
      "{" + s + ",\"converted_at\":1,\"webp\":{\"result\":\"adopted\",\"result\":\"adopted\","
                "\"size\":1}}",
      "{" + s + ",\"converted_at\":1,\"avif\":{\"result\":\"failed\",\"reason\":\"a\","
                "\"reason\":\"b\"}}",
      "{" + s + ",\"converted_at\":1,\"avif\":\"failed\"}",
      "{" + s + ",\"converted_at\":1,\"digest\":\"\xff\"}",
  };
  for (const auto& json : cases) EXPECT_FALSE(decode_record(json).has_value()) << json;
}

class ReadFileStatTest : public ::testing::Test {
 protected:
  test::TempDir dir_{"record"};
};

TEST_F(ReadFileStatTest, RegularFilesAndLinks) {
  const fs::path file = dir_ / "a.jpg";
  test::write_file(file, "12345");
  // The first entry is the access time, which UTIME_OMIT leaves alone; the second sets the
  // modification time to the nanosecond.
  const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  struct stat st {};
  // Inode and device are chosen by the file system, so the expected values have to be asked for.
  ASSERT_EQ(::stat(file.c_str(), &st), 0);

  const auto stat = read_file_stat(file);
  ASSERT_TRUE(stat);
  EXPECT_EQ(*stat, (FileStat{5, 1700000000, 123456789, st.st_ino, st.st_dev}));
  fs::create_symlink(file, dir_ / "link.jpg");
  // The link yields the stat of its target, inode included, rather than its own.
  EXPECT_EQ(read_file_stat(dir_ / "link.jpg"), stat);
  fs::create_symlink(dir_ / "gone.jpg", dir_ / "dangling.jpg");
  EXPECT_FALSE(read_file_stat(dir_ / "dangling.jpg"));
  EXPECT_FALSE(read_file_stat(dir_ / "missing.jpg"));
  // A directory exists and can be examined, yet gives none, because only regular files count.
  EXPECT_FALSE(read_file_stat(dir_.path()));
  EXPECT_EQ(to_modified_time(*stat).time_since_epoch(),
            std::chrono::seconds(1700000000) + std::chrono::nanoseconds(123456789));
}

TEST_F(ReadFileStatTest, BeforeTheEpochRoundsAway) {
  const fs::path file = dir_ / "old.jpg";
  test::write_file(file, "x");
  // The nanoseconds count forward from the second even when it is negative: -2 s + 0.5 s = -1.5 s.
  const timespec times[2] = {{0, UTIME_OMIT}, {-2, 500000000}};  // 1.5 s before the epoch
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const auto stat = read_file_stat(file);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->mtime, -2);
  // Before the epoch the fraction is dropped, so -1.5 s is read as -2 s exactly.
  EXPECT_EQ(stat->mtime_nsec, 0u);
  EXPECT_EQ(to_modified_time(*stat).time_since_epoch(), std::chrono::seconds(-2));
  // The conversion drops the fraction by itself too: the 700 ns given here do not show in the
  // result.
  EXPECT_EQ(to_modified_time(FileStat{0, -2, 700, {}, {}}).time_since_epoch(),
            std::chrono::seconds(-2));
}

}  // namespace
}  // namespace tess

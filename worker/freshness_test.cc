/*
 * Checks, at three levels, the rules that let an original skip conversion: two file stats are
 * compared, settings and bytes are hashed together, and process_image runs on a site on disk. For
 * the last, an original, its variant and a record are made to agree before a case alters the
 * record. The kind of result and the number of encoder calls then tell whether the original still
 * counted as fresh.
 */
#include "worker/freshness.h"

#include <gtest/gtest.h>

#include "core/config/fingerprint.h"
#include "core/record_store.h"
#include "worker/process_image.h"
#include "worker/test_site.h"

namespace tess {
namespace {

using testing::encoded_of_size;
using testing::Site;

SourceKey key_of(const std::string& text) { return *parse_source_key(text); }

TEST(SameFileIdentityTest, NanosecondsOnlyWhenBothHaveThem) {
  const FileStat base{100, 50, 7, 1, 2};
  auto with = [&](auto change) {
    FileStat other = base;
    change(other);
    return other;
  };
  EXPECT_TRUE(same_file_identity(base, base));
  // Zero means a time without nanoseconds, so 7 against 0 agrees while 7 against 8 does not.
  EXPECT_TRUE(same_file_identity(base, with([](FileStat& s) { s.mtime_nsec = 0; })));
  EXPECT_FALSE(same_file_identity(base, with([](FileStat& s) { s.mtime_nsec = 8; })));
  EXPECT_FALSE(same_file_identity(base, with([](FileStat& s) { s.mtime = 51; })));
  EXPECT_FALSE(same_file_identity(base, with([](FileStat& s) { s.size = 101; })));
  EXPECT_FALSE(same_file_identity(base, with([](FileStat& s) { s.inode = 9; })));
  // An absent device is no wildcard, unlike zero nanoseconds: set on one side and empty on the
  // other counts as different.
  EXPECT_FALSE(same_file_identity(base, with([](FileStat& s) { s.device.reset(); })));
}

TEST(ConversionDigestTest, HashesFingerprintThenBytes) {
  Config config;
  const std::string digest = conversion_digest(config, "abc");
  // The digest below was made from this fingerprint, so with other default settings the test stops
  // here first.
  ASSERT_EQ(conversion_fingerprint(config), "971b00b5251f61d6");
  // SHA-256 of "971b00b5251f61d6\nabc".
  EXPECT_EQ(digest, "b87ca0da96d2e0a8d63e118f1791fd50e6cc1f336c5edf0fcc909a7fc1bd87e2");
  EXPECT_EQ(digest, conversion_digest(config, "abc"));
  EXPECT_NE(digest, conversion_digest(config, "abd"));
  // The settings count as much as the bytes: the same "abc" under another WebP quality gives
  // another digest.
  config.webp.quality = 50;
  EXPECT_NE(digest, conversion_digest(config, "abc"));
}

// Whether a record makes an original with current files fresh: sizes and
// seconds agree, nanoseconds unless either is 0, every format of the policy
// has an outcome, and inode and device agree when compare_inode is set.
TEST(RecordFreshnessTest, WhichRecordsMakeAnOriginalFresh) {
  struct Case {
    const char* name;
    long file_nsec;
    bool compare_inode;
    std::function<void(Record&)> change;
    bool fresh;
  };
  const Case cases[] = {
      {"same", 123, false, [](Record&) {}, true},
      {"record without nanoseconds", 123, false, [](Record& r) { r.source.mtime_nsec = 0; }, true},
      {"file without nanoseconds", 0, false, [](Record& r) { r.source.mtime_nsec = 123; }, true},
      {"other nanoseconds", 123, false, [](Record& r) { r.source.mtime_nsec = 124; }, false},
      {"other seconds", 123, false, [](Record& r) { r.source.mtime += 1; }, false},
      {"other size", 123, false, [](Record& r) { r.source.size -= 1; }, false},
      {"no outcome of the policy", 123, false,
       [](Record& r) {
         // An AVIF outcome does not stand in for the missing WebP one, which is the format this
         // site's policy asks for.
         r.webp.reset();
         r.avif = Outcome::adopted(10);
       },
       false},
      {"other inode, not compared", 123, false, [](Record& r) { *r.source.inode += 1; }, true},
      {"other inode, compared", 123, true, [](Record& r) { *r.source.inode += 1; }, false},
      {"other device, compared", 123, true, [](Record& r) { *r.source.device += 1; }, false},
      {"no inode, compared", 123, true, [](Record& r) { r.source.inode.reset(); }, false},
      {"same, compared", 123, true, [](Record&) {}, true},
  };
  for (const Case& c : cases) {
    Site site;
    site.config.compare_inode = c.compare_inode;
    testing::write_text(site.original("a.jpg"), std::string(1000, 'o'));
    testing::write_text(site.variant("a.jpg", "webp"), "v");
    // Original and variant share one time, so the files are current and the record alone decides
    // the case.
    testing::set_mtime(site.original("a.jpg"), 1'700'000'000, c.file_nsec);
    testing::set_mtime(site.variant("a.jpg", "webp"), 1'700'000'000, c.file_nsec);
    int encodes = 0;
    Converter converter = site.open_with([&](VariantFormat, ByteView) -> CodecResult<EncodedVariant> {
      ++encodes;
      return encoded_of_size(10);
    });
    Record record;
    record.source = *read_file_stat(site.original("a.jpg"));
    record.webp = Outcome::adopted(1);
    // Changed after the stat was taken, so each case departs from the true values: "other size"
    // stores 999 for a file of 1000 bytes.
    c.change(record);
    ASSERT_TRUE(put_record(*converter.store, "a.jpg", record));
    const ImageResult result = process_image(converter, key_of("a.jpg"));
    EXPECT_EQ(std::holds_alternative<ImageFresh>(result), c.fresh) << c.name;
    EXPECT_EQ(encodes, c.fresh ? 0 : 1) << c.name;
  }
}

}  // namespace
}  // namespace tess

/*
 * Runs process_image on originals in a temporary site and checks what it leaves behind: the result
 * type, the variant or marker files, the stored record and the logged events. Most cases use a
 * fake encoder that answers with a chosen size or error, so the bytes of an original do not matter
 * and the thresholds can be hit exactly; a few use the real codec. A test first alters
 * site.config, then opens the converter, then processes a key, often a second time to see whether
 * the first run's files and record make the original fresh.
 */
#include "worker/process_image.h"

#include <gtest/gtest.h>

#include "core/files/original_file.h"
#include "core/record_store.h"
#include "worker/freshness.h"
#include "worker/outcome_events.h"
#include "worker/test_site.h"

namespace tess {
namespace {

using testing::encoded_of_size;
using testing::FakeEncoder;
using testing::Json;
using testing::Site;
namespace fs = std::filesystem;

// Dereferences the parse result unchecked, so it must be given valid keys.
SourceKey key_of(const std::string& text) { return *parse_source_key(text); }

class ProcessImageTest : public ::testing::Test {
 protected:
  // An original of `size` bytes: the fake encoders never look inside.
  void make_original(const std::string& key, size_t size) {
    // The content follows from the size alone, so a test that needs a changed original writes one
    // of another size.
    testing::write_text(site.original(key), std::string(size, 'o'));
  }
  // Keeps the encoder in the fixture, so that a test can switch its answers later with answer_with
  // while the converter stays open.
  Converter open_with(FakeEncoder::Function function) {
    encoder = std::make_shared<FakeEncoder>(std::move(function));
    return site.open_converter(true, encoder);
  }
  // Variants of fixed sizes per format.
  Converter open_with_sizes(size_t webp, size_t avif) {
    // Captures the sizes by value because the function outlives this call. The AVIF size matters
    // just under a policy that makes AVIF; the site's default policy makes WebP alone.
    return open_with([=](VariantFormat format, ByteView) -> CodecResult<EncodedVariant> {
      return encoded_of_size(format == VariantFormat::Webp ? webp : avif);
    });
  }
  // Tells a missing record from a failed read: both return nullopt, but the failed read also fails
  // the test. The converter must have a store, which is dereferenced here.
  std::optional<Record> stored(const Converter& converter, const std::string& key) {
    auto record = get_record(*converter.store, key);
    EXPECT_TRUE(record.has_value());
    return record ? *record : std::nullopt;
  }
  Site site;
  std::shared_ptr<FakeEncoder> encoder;  // the one open_with gave the converter
};

TEST(CheckSizeLimitsTest, BoundariesAndTexts) {
  Config config;  // min_size 5KB, max_size 10MB
  struct Case {
    uint64_t size;
    std::optional<std::string> text;
  };
  // The lower limit is inclusive and the upper one is not: 5120 bytes, exactly 5KB, is refused
  // while 10485760, exactly 10MB, passes. One byte more turns each result around.
  const Case cases[] = {
      {4000, "size 4000 bytes is at or below min_size (5KB)"},
      {5120, "size 5120 bytes is at or below min_size (5KB)"},
      {5121, std::nullopt},
      {10485760, std::nullopt},
      {10485761, "size 10485761 bytes is above max_size (10MB)"},
  };
  for (const Case& c : cases) EXPECT_EQ(check_size_limits(c.size, config), c.text) << c.size;
  // Zero switches a limit off, so even an empty file and one of 2^40 bytes pass.
  config.min_size = 0;
  config.max_size = 0;
  EXPECT_EQ(check_size_limits(0, config), std::nullopt);
  EXPECT_EQ(check_size_limits(uint64_t(1) << 40, config), std::nullopt);
}

TEST_F(ProcessImageTest, MinSizeBoundary) {
  site.config.min_size = 1000;
  make_original("small.jpg", 1000);
  make_original("large.jpg", 1001);
  Converter converter = open_with_sizes(10, 10);
  // A refusal by size is an outcome of the format, not an error, so both calls return
  // ImageConverted.
  ASSERT_TRUE(std::holds_alternative<ImageConverted>(process_image(converter, key_of("small.jpg"))));
  ASSERT_TRUE(std::holds_alternative<ImageConverted>(process_image(converter, key_of("large.jpg"))));
  const auto small = stored(converter, "small.jpg");
  // The text begins with "size ", which is what makes outcome_of_text choose unsupported over
  // failed. The limit is printed in short form: 1000 bytes reads as 1KB, although 5120 reads as
  // 5KB.
  EXPECT_EQ(small->webp, Outcome::unsupported("size 1000 bytes is at or below min_size (1KB)"));
  EXPECT_TRUE(fs::exists(site.marker("small.jpg", "webp")));
  EXPECT_EQ(stored(converter, "large.jpg")->webp->result, OutcomeKind::Adopted);
  // The first event belongs to small.jpg because it was processed first.
  const Json event = site.events("convert.done").at(0);
  EXPECT_EQ(event["reason"], small->webp->reason);
  EXPECT_EQ(event["outcome"], "unsupported");
}

TEST_F(ProcessImageTest, MaxSizeBoundary) {
  site.config.max_size = 1000;
  make_original("exact.png", 1000);
  make_original("over.png", 1001);
  Converter converter = open_with_sizes(10, 10);
  process_image(converter, key_of("exact.png"));
  // 1001 > 1000 is refused before the original is read, and the refusal still gets a record and a
  // marker like any other lasting outcome.
  process_image(converter, key_of("over.png"));
  EXPECT_EQ(stored(converter, "exact.png")->webp->result, OutcomeKind::Adopted);
  EXPECT_EQ(stored(converter, "over.png")->webp->reason,
            "size 1001 bytes is above max_size (1KB)");
  EXPECT_TRUE(fs::exists(site.marker("over.png", "webp")));
}

TEST_F(ProcessImageTest, MinSavingBoundaryAndMarkers) {
  site.config.min_saving = 0.5;
  make_original("equal.jpg", 1000);
  // With min_saving 0.5 a variant may have at most (1 - 0.5) * 1000 = 500 bytes, so 500 is adopted
  // and the 501 further down is rejected.
  Converter converter = open_with_sizes(500, 0);
  process_image(converter, key_of("equal.jpg"));
  EXPECT_EQ(stored(converter, "equal.jpg")->webp, Outcome::adopted(500));
  EXPECT_TRUE(fs::exists(site.variant("equal.jpg", "webp")));

  make_original("over.jpg", 1000);
  encoder->answer_with(
      [](VariantFormat, ByteView) -> CodecResult<EncodedVariant> { return encoded_of_size(501); });
  process_image(converter, key_of("over.jpg"));
  EXPECT_EQ(stored(converter, "over.jpg")->webp, Outcome::rejected(501));
  EXPECT_FALSE(fs::exists(site.variant("over.jpg", "webp")));
  // A marker is an empty file that carries the original's modification time. That time ties it to
  // this content: once the original changes, the times differ and the marker no longer counts as
  // current.
  EXPECT_EQ(fs::file_size(site.marker("over.jpg", "webp")), 0u);
  EXPECT_EQ(fs::last_write_time(site.marker("over.jpg", "webp")),
            fs::last_write_time(site.original("over.jpg")));
}

TEST_F(ProcessImageTest, RealImagesUnderAHighMinSavingGetMarkers) {
  // A variant would have to fit in 1% of the original's size, which the real encoder does not
  // reach for this picture.
  site.config.min_saving = 0.99;
  site.make_jpeg("photo.jpg");
  Converter converter = site.open_converter();
  process_image(converter, key_of("photo.jpg"));
  EXPECT_EQ(stored(converter, "photo.jpg")->webp->result, OutcomeKind::Rejected);
  EXPECT_TRUE(fs::exists(site.marker("photo.jpg", "webp")));
  EXPECT_FALSE(fs::exists(site.variant("photo.jpg", "webp")));
  // The marker and record of a rejection count as fresh, so the picture is not encoded again for
  // the same result.
  EXPECT_TRUE(std::holds_alternative<ImageFresh>(process_image(converter, key_of("photo.jpg"))));
}

TEST_F(ProcessImageTest, SmallestRejectsAnAvifAsLargeAsTheWebp) {
  site.config.policy = Policy::Smallest;
  make_original("a.jpg", 1000);
  // Both sizes pass min_saving, so both formats are adopted at first. The smallest rule then keeps
  // an AVIF only if it is strictly smaller; 400 < 400 does not hold, and the tie goes to the WebP.
  Converter converter = open_with_sizes(400, 400);
  process_image(converter, key_of("a.jpg"));
  const auto record = stored(converter, "a.jpg");
  EXPECT_EQ(record->avif, Outcome::rejected(400));
  EXPECT_EQ(record->webp, Outcome::adopted(400));
  EXPECT_TRUE(fs::exists(site.variant("a.jpg", "webp")));
  EXPECT_TRUE(fs::exists(site.marker("a.jpg", "avif")));
  EXPECT_FALSE(fs::exists(site.variant("a.jpg", "avif")));
  const auto done = site.events("convert.done");
  // Events come in the policy's order, AVIF first. The reason belongs to the AVIF event, since its
  // size alone, 400 of 1000, would not explain the rejection.
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0]["format"], "avif");
  EXPECT_EQ(done[0]["reason"], "larger than the webp");
  EXPECT_EQ(done[1].count("reason"), 0u);
}

TEST_F(ProcessImageTest, SmallestKeepsAnAdoptedAvifBesideARejectedWebp) {
  site.config.policy = Policy::Smallest;
  make_original("a.jpg", 1000);
  // The WebP saves 1% and fails min_saving, so it is rejected before the smallest rule runs. That
  // rule compares two adopted formats and otherwise leaves the AVIF as it is.
  Converter converter = open_with_sizes(990, 300);
  process_image(converter, key_of("a.jpg"));
  EXPECT_TRUE(fs::exists(site.variant("a.jpg", "avif")));
  EXPECT_TRUE(fs::exists(site.marker("a.jpg", "webp")));
  EXPECT_FALSE(fs::exists(site.variant("a.jpg", "webp")));
}

TEST_F(ProcessImageTest, EventFieldsAndMessage) {
  make_original("a.jpg", 1000);
  Converter converter = open_with([](VariantFormat, ByteView) -> CodecResult<EncodedVariant> {
    EncodedVariant variant = encoded_of_size(375);
    // The repeated note checks that add_notes drops duplicates: three notes go in, two reach the
    // event and the record.
    variant.notes = {Note::of(NoteKind::ExifDropped), Note::orientation_applied(6),
                     Note::of(NoteKind::ExifDropped)};
    return variant;
  });
  process_image(converter, key_of("a.jpg"));
  const Json event = site.events("convert.done").at(0);
  std::vector<std::string> keys;
  for (auto it = event.begin(); it != event.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "level", "event", "form", "bytes_before",
                                            "bytes_after", "path", "format", "outcome", "ms",
                                            "notes"}));
  EXPECT_EQ(event["notes"], Json::parse(R"j(["ExifDropped","OrientationApplied(6)"])j"));
  EXPECT_EQ(stored(converter, "a.jpg")->notes.size(), 2u);

  // The text line carries the message.
  auto lines = std::make_shared<MemoryLines>();
  // From here on events go to this buffer instead of the site's log.
  converter.logger = std::make_shared<Logger>("watch", LogFormat::Text, LogLevel::Info,
                                              MemorySink{lines}, system_clock());
  Record record;
  record.source.size = 1000;
  record.webp = Outcome::adopted(375);
  // Called directly with a fixed timing because the milliseconds of a real conversion cannot be
  // predicted.
  log_outcomes(converter, key_of("a.jpg"), record, {{VariantFormat::Webp, 12}}, false);
  record.webp = Outcome::failed("decode failed: bad");
  log_outcomes(converter, key_of("a.jpg"), record, {{VariantFormat::Webp, 3}}, false);
  ASSERT_EQ(lines->lines().size(), 2u);
  EXPECT_TRUE(lines->lines()[0].ends_with("a.jpg webp=adopted 1000\u2192375 (-62.5%) 12ms"))
      << lines->lines()[0];
  // A failed line ends with its error text and shows neither sizes nor a duration.
  EXPECT_TRUE(lines->lines()[1].ends_with("a.jpg webp=failed decode failed: bad"))
      << lines->lines()[1];
}

TEST_F(ProcessImageTest, ALinkOutOfRootIsRefused) {
  testing::write_text(site.base() / "outside.jpg", std::string(1000, 'o'));
  fs::create_symlink(site.base() / "outside.jpg", site.original("link.jpg"));
  bool encoded = false;
  // The flag proves that the refusal comes before the encoder: pre_check returns the refusal text,
  // and convert_formats then skips convert_format altogether.
  Converter converter = open_with([&](VariantFormat, ByteView) -> CodecResult<EncodedVariant> {
    encoded = true;
    return encoded_of_size(1);
  });
  process_image(converter, key_of("link.jpg"));
  EXPECT_FALSE(encoded);
  // The text does not start with "size ", so the outcome is failed. It is not the machine's fault
  // either, so the record and marker are kept and the link is not tried on each run.
  EXPECT_EQ(stored(converter, "link.jpg")->webp, Outcome::failed("the original resolves outside root"));
  EXPECT_TRUE(fs::exists(site.marker("link.jpg", "webp")));
  const Json failed = site.events("convert.failed").at(0);
  EXPECT_EQ(failed["error"], "the original resolves outside root");
  EXPECT_EQ(failed["path"], "link.jpg");
}

TEST_F(ProcessImageTest, AnOriginalChangedDuringConversionWritesNothing) {
  make_original("a.jpg", 1000);
  Converter converter = open_with([&](VariantFormat, ByteView) -> CodecResult<EncodedVariant> {
    // Rewrites the original while it is being encoded. The pre-check has already passed, so just
    // the second read_file_stat in convert_original can notice; the new size makes the difference
    // visible even where both writes get the same time stamp.
    make_original("a.jpg", 2000);
    return encoded_of_size(10);
  });
  EXPECT_TRUE(std::holds_alternative<ImageChanged>(process_image(converter, key_of("a.jpg"))));
  EXPECT_EQ(site.events("convert.changed").at(0)["path"], "a.jpg");
  EXPECT_FALSE(fs::exists(site.variant("a.jpg", "webp")));
  EXPECT_FALSE(fs::exists(site.marker("a.jpg", "webp")));
  EXPECT_FALSE(stored(converter, "a.jpg"));
  // The outcome was computed but is not logged, because log_outcomes runs after the last look at
  // the original.
  EXPECT_TRUE(site.events("convert.done").empty());
}

TEST_F(ProcessImageTest, AFailureOfTheMachineIsTriedAgain) {
  make_original("a.jpg", 1000);
  Converter converter = open_with([](VariantFormat, ByteView) -> CodecResult<EncodedVariant> {
    // This text makes is_environment_failure true, which puts the format on retry_later. The
    // failure is then reported and returned as usual, but leaves no marker and no record.
    return std::unexpected(CodecError::encode("out of memory"));
  });
  auto result = process_image(converter, key_of("a.jpg"));
  ASSERT_TRUE(std::holds_alternative<ImageConverted>(result));
  EXPECT_EQ(std::get<ImageConverted>(result).record.webp->result, OutcomeKind::Failed);
  EXPECT_EQ(site.events("convert.failed").at(0)["error"], "encode failed: out of memory");
  EXPECT_FALSE(fs::exists(site.marker("a.jpg", "webp")));
  EXPECT_FALSE(stored(converter, "a.jpg"));
  encoder->answer_with(
      [](VariantFormat, ByteView) -> CodecResult<EncodedVariant> { return encoded_of_size(10); });
  // With nothing kept from the first run the original is not fresh, so this call encodes again and
  // succeeds.
  ASSERT_TRUE(std::holds_alternative<ImageConverted>(process_image(converter, key_of("a.jpg"))));
  EXPECT_TRUE(fs::exists(site.variant("a.jpg", "webp")));
}

TEST_F(ProcessImageTest, AFailureOfTheMachineDropsOnlyFilesOfOlderContent) {
  site.config.policy = Policy::Smallest;
  make_original("a.jpg", 1000);
  // Times are set after the writes because writing a file resets them. The variant is older than
  // the original and the marker matches it to the nanosecond.
  testing::set_mtime(site.original("a.jpg"), 1'700'000'000, 5);
  testing::write_text(site.variant("a.jpg", "avif"), "old");
  testing::set_mtime(site.variant("a.jpg", "avif"), 1'600'000'000);
  testing::write_text(site.marker("a.jpg", "avif"), "");
  testing::set_mtime(site.marker("a.jpg", "avif"), 1'700'000'000, 5);
  Converter converter = open_with([](VariantFormat format, ByteView) -> CodecResult<EncodedVariant> {
    if (format == VariantFormat::Avif) return std::unexpected(CodecError::encode("out of memory"));
    return encoded_of_size(10);
  });
  ASSERT_TRUE(std::holds_alternative<ImageConverted>(process_image(converter, key_of("a.jpg"))));
  // remove_stale_files compares each file of the failed format with the original's time: the
  // variant from 1'600'000'000 goes, the marker from 1'700'000'000 and 5 ns stays.
  EXPECT_FALSE(fs::exists(site.variant("a.jpg", "avif")));
  EXPECT_TRUE(fs::exists(site.marker("a.jpg", "avif")));  // of this content: kept
  EXPECT_TRUE(fs::exists(site.variant("a.jpg", "webp")));
  // A single format to be retried holds back the whole record, even though the WebP was published;
  // a stored record would let the next run take the AVIF as settled.
  EXPECT_FALSE(stored(converter, "a.jpg"));
}

TEST_F(ProcessImageTest, AFailureOfTheImageKeepsItsMarker) {
  make_original("a.jpg", 1000);
  Converter converter = site.open_converter();  // the real codec: these bytes are no JPEG
  process_image(converter, key_of("a.jpg"));
  const auto record = stored(converter, "a.jpg");
  // The codec reports the kind Unsupported, so the reason is its bare text, without the "decode
  // failed: " prefix of a failure.
  EXPECT_EQ(record->webp->result, OutcomeKind::Unsupported);
  EXPECT_EQ(record->webp->reason, "unknown input format");
  EXPECT_TRUE(fs::exists(site.marker("a.jpg", "webp")));
  EXPECT_TRUE(std::holds_alternative<ImageFresh>(process_image(converter, key_of("a.jpg"))));
}

// A link switched to a file outside root after the original was looked at
// by name, and back while it is encoded: the opened file is found out on
// its descriptor, and nothing of it is encoded or published.
TEST_F(ProcessImageTest, ALinkSwitchedBeforeTheOpenPublishesNothing) {
  testing::write_text(site.original("real.jpg"), std::string(1000, 'i'));
  // Both files have 1000 bytes, so the size cannot give the switch away; the first byte, 'i' or
  // 'X', shows which one reached the encoder.
  testing::write_text(site.base() / "outside.jpg", std::string(1000, 'X'));
  const fs::path link = site.original("link.jpg");
  fs::create_symlink(site.original("real.jpg"), link);
  auto point_to = [&](const fs::path& target) {
    fs::remove(link);
    fs::create_symlink(target, link);
  };
  bool saw_outside = false;
  Converter converter = open_with([&](VariantFormat, ByteView bytes) -> CodecResult<EncodedVariant> {
    saw_outside = saw_outside || (!bytes.empty() && bytes[0] == 'X');
    // Restores the link, so that if the encoder were reached, the later look by name would find
    // the expected file again. The check on the opened file therefore has to catch the switch.
    point_to(site.original("real.jpg"));
    return encoded_of_size(10);
  });
  // Runs between the first look by name and the open, the moment at which the name and the opened
  // file can come apart.
  set_before_open_hook([&](const fs::path& path) {
    if (path == link) point_to(site.base() / "outside.jpg");
  });
  const ImageResult result = process_image(converter, key_of("link.jpg"));
  // The hook outlives this test unless reset, and it holds references to locals that end with it.
  set_before_open_hook(nullptr);
  EXPECT_FALSE(saw_outside);
  EXPECT_TRUE(std::holds_alternative<ImageChanged>(result));
  EXPECT_EQ(site.events("convert.changed").at(0)["path"], "link.jpg");
  EXPECT_FALSE(fs::exists(site.variant("link.jpg", "webp")));
  EXPECT_FALSE(stored(converter, "link.jpg"));
}

// A link planted in the cache tree is never followed: the write is an
// "fs.error" and nothing is created or removed where it leads.
TEST_F(ProcessImageTest, ALinkInTheCacheIsNeverFollowed) {
  make_original("sub/a.jpg", 1000);
  const fs::path elsewhere = site.base() / "elsewhere";
  testing::write_text(elsewhere / "gone.jpg.webp", "keep");
  fs::create_directories(site.config.cache_dir);
  // Makes the cache directory for keys below "sub" a link, so a plain write or delete there would
  // land in elsewhere.
  fs::create_directory_symlink(elsewhere, site.config.cache_dir / "sub");
  Converter converter = open_with_sizes(10, 10);
  const ImageResult written = process_image(converter, key_of("sub/a.jpg"));
  ASSERT_TRUE(std::holds_alternative<CoreError>(written));
  const std::string link_text = (site.config.cache_dir / "sub").string();
  // The error names the link itself, while the event's path names the original that was being
  // processed.
  EXPECT_EQ(std::get<CoreError>(written).path, link_text);
  const Json error = site.events("fs.error").at(0);
  EXPECT_EQ(error["path"], "sub/a.jpg");
  EXPECT_EQ(error["error"], link_text + ": a symbolic link inside the cache, not followed");

  site.clear_events();
  // This original never existed, so the call goes through missing_original to prune_image. The
  // file elsewhere bears the name of its variant and would be deleted if the link were followed.
  const ImageResult pruned = process_image(converter, key_of("sub/gone.jpg"));
  ASSERT_TRUE(std::holds_alternative<CoreError>(pruned));
  EXPECT_EQ(std::get<CoreError>(pruned).path, link_text);
  EXPECT_EQ(site.events("fs.error").at(0)["path"], "sub/gone.jpg");
  // The listing shows that the first call created nothing here and the second removed nothing.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(elsewhere)) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"gone.jpg.webp"});
  EXPECT_EQ(testing::read_text(elsewhere / "gone.jpg.webp"), "keep");
}

// An encoder that refuses an image for good gives it the failed outcome,
// its marker and its record, so that it is not encoded again and again.
TEST_F(ProcessImageTest, AnEncoderRefusalIsTheImagesOutcome) {
  make_original("a.jpg", 1000);
  int calls = 0;
  Converter converter = open_with([&](VariantFormat, ByteView) -> CodecResult<EncodedVariant> {
    ++calls;
    return std::unexpected(CodecError::encode("VP8 bitstream partition overflow"));
  });
  auto result = process_image(converter, key_of("a.jpg"));
  ASSERT_TRUE(std::holds_alternative<ImageConverted>(result));
  const Outcome failed = Outcome::failed("encode failed: VP8 bitstream partition overflow");
  EXPECT_EQ(std::get<ImageConverted>(result).record.webp, failed);
  EXPECT_TRUE(fs::exists(site.marker("a.jpg", "webp")));
  EXPECT_EQ(stored(converter, "a.jpg")->webp, failed);
  EXPECT_EQ(site.events("convert.failed").at(0)["error"], failed.reason);
  EXPECT_TRUE(std::holds_alternative<ImageFresh>(process_image(converter, key_of("a.jpg"))));
  // The second call was answered from the stored result, without the encoder.
  EXPECT_EQ(calls, 1);
}

TEST(EnvironmentFailureTest, TheMachineNotTheImage) {
  struct Case {
    CodecError error;
    bool environment;
  };
  // The phrase counts wherever it stands in the text, in any letter case, and whatever the kind of
  // error, encode or decode. Other failures belong to the image, even a panic of the decoder.
  const Case cases[] = {
      {CodecError::encode("out of memory"), true},
      {CodecError::encode("invalid WebP configuration"), false},
      {CodecError::encode("VP8 bitstream partition overflow"), false},
      {CodecError::decode("PNG: Out of memory"), true},
      {CodecError::decode("PNG: out of memory"), true},
      {CodecError::decode("JPEG decoder: out of memory"), true},
      {CodecError::decode("JPEG decoder panicked"), false},
      {CodecError::decode("JPEG: no header"), false},
      {CodecError::unsupported("unknown input format"), false},
      {CodecError::too_large("exceeds max_pixels 10", 5, 5), false},
      {CodecError::empty_input(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_environment_failure(c.error), c.environment) << codec_error_text(c.error);
  }
}

TEST_F(ProcessImageTest, ADecoderOutOfMemoryLeavesNoMarker) {
  make_original("a.jpg", 1000);
  Converter converter = open_with([](VariantFormat, ByteView) -> CodecResult<EncodedVariant> {
    // The same rule as for an encoder short of memory, reached through a decode error with a
    // prefix before the phrase.
    return std::unexpected(CodecError::decode("JPEG decoder: out of memory"));
  });
  process_image(converter, key_of("a.jpg"));
  EXPECT_FALSE(fs::exists(site.marker("a.jpg", "webp")));
  EXPECT_FALSE(stored(converter, "a.jpg"));
  EXPECT_EQ(site.events("convert.failed").at(0)["error"],
            "decode failed: JPEG decoder: out of memory");
}

TEST_F(ProcessImageTest, ARootLinkRepointedSinceTheOpenIsFollowed) {
  const fs::path release1 = site.base() / "release1";
  const fs::path release2 = site.base() / "release2";
  fs::rename(site.config.root, release1);
  fs::create_directories(release2);
  fs::create_directory_symlink(release1, site.config.root);
  // Puts the cache beside the releases, so that repointing root does not swap the cache as well.
  site.config.cache_dir = site.base() / "cache";
  Converter converter = open_with_sizes(10, 10);
  // The converter was opened while root led to release1. Had it held on to that path, a.jpg in
  // release2 would resolve outside root and be refused.
  fs::remove(site.config.root);
  fs::create_directory_symlink(release2, site.config.root);
  make_original("a.jpg", 1000);
  process_image(converter, key_of("a.jpg"));
  EXPECT_EQ(stored(converter, "a.jpg")->webp, Outcome::adopted(10));
  EXPECT_EQ(converter.canonical_root->get(), fs::canonical(release2));
}

TEST_F(ProcessImageTest, AGifUnderAvifIsUnsupported) {
  site.config.policy = Policy::Avif;
  site.make_gif("anim.gif");
  Converter converter = site.open_converter();
  process_image(converter, key_of("anim.gif"));
  EXPECT_EQ(stored(converter, "anim.gif")->avif,
            Outcome::unsupported("GIF cannot be converted to AVIF"));
  EXPECT_TRUE(fs::exists(site.marker("anim.gif", "avif")));
}

TEST_F(ProcessImageTest, AVanishedOriginalIsPruned) {
  make_original("a.jpg", 1000);
  Converter converter = open_with_sizes(10, 10);
  process_image(converter, key_of("a.jpg"));
  fs::remove(site.original("a.jpg"));
  // The failed look alone does not prune: missing_original first confirms that the file is gone,
  // and a file that is there again would give ImageChanged.
  EXPECT_TRUE(std::holds_alternative<ImagePruned>(process_image(converter, key_of("a.jpg"))));
  EXPECT_FALSE(fs::exists(site.variant("a.jpg", "webp")));
  EXPECT_FALSE(stored(converter, "a.jpg"));
}

TEST_F(ProcessImageTest, KeysTheFilterRefusesAreNotOurs) {
  site.config.exclude = {"private/**"};
  make_original("private/a.jpg", 1000);
  Converter converter = open_with_sizes(10, 10);
  // Just private/a.jpg exists on disk. The filter is asked before the file system, otherwise the
  // three others would come back as pruned.
  for (const char* key : {"private/a.jpg", "a.tiff", ".hidden/a.jpg", "tessaline/a.jpg"}) {
    EXPECT_TRUE(std::holds_alternative<ImageNotOurs>(process_image(converter, key_of(key)))) << key;
  }
  EXPECT_FALSE(fs::exists(site.config.cache_dir / "private"));
}

TEST_F(ProcessImageTest, CurrentFilesWithoutARecordAreFresh) {
  make_original("a.jpg", 1000);
  testing::write_text(site.variant("a.jpg", "webp"), "v");
  testing::set_mtime(site.original("a.jpg"), 1'700'000'000, 123);
  // A variant with the same second and zero nanoseconds counts as current, which allows for file
  // systems that store whole seconds.
  testing::set_mtime(site.variant("a.jpg", "webp"), 1'700'000'000, 0);  // no nanoseconds
  Converter converter = open_with_sizes(10, 10);
  EXPECT_TRUE(std::holds_alternative<ImageFresh>(process_image(converter, key_of("a.jpg"))));
  // Fresh files are accepted as they are; no record is made up for them.
  EXPECT_FALSE(stored(converter, "a.jpg"));
  // Nanoseconds that are present must match: 124 against the original's 123 makes the variant
  // stale.
  testing::set_mtime(site.variant("a.jpg", "webp"), 1'700'000'000, 124);
  EXPECT_TRUE(std::holds_alternative<ImageConverted>(process_image(converter, key_of("a.jpg"))));
}

TEST_F(ProcessImageTest, FilesOfAFormatNoLongerMadeAreRemoved) {
  make_original("a.jpg", 1000);
  testing::write_text(site.variant("a.jpg", "avif"), "old");
  testing::write_text(site.marker("a.jpg", "avif"), "");
  Converter converter = open_with_sizes(10, 10);
  process_image(converter, key_of("a.jpg"));
  // The default policy makes no AVIF, so storing the results also clears both AVIF files, whatever
  // their age.
  EXPECT_FALSE(fs::exists(site.variant("a.jpg", "avif")));
  EXPECT_FALSE(fs::exists(site.marker("a.jpg", "avif")));
}

TEST_F(ProcessImageTest, AVariantReplacesItsMarker) {
  make_original("a.jpg", 1000);
  Converter converter = open_with_sizes(999, 0);
  process_image(converter, key_of("a.jpg"));
  EXPECT_TRUE(fs::exists(site.marker("a.jpg", "webp")));
  // The variant stays at 999 bytes while the original grows. Against 1000 bytes it saves 0.1% and
  // is rejected; against 1200 it saves 16.75% and is adopted, and the marker has to go, or the
  // format would have both files at once.
  make_original("a.jpg", 1200);
  process_image(converter, key_of("a.jpg"));
  EXPECT_TRUE(fs::exists(site.variant("a.jpg", "webp")));
  EXPECT_FALSE(fs::exists(site.marker("a.jpg", "webp")));
}

}  // namespace
}  // namespace tess

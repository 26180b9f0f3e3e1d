/*
 * Exercises the WebP encoder through its public functions and checks the results with independent
 * readers: the dwebp and webpmux commands, which must be installed, and libwebp's demuxer. Still
 * images are tested for refusals, quality handling and profile fidelity; animations for frame
 * order and loop count. The last test covers the conversion of C error buffers to text that both
 * paths rely on for their messages.
 */
#include "codec/webp.h"

#include <gtest/gtest.h>
#include <webp/demux.h>

#include <cstring>
#include <string>

#include "codec/c/tess_codec.h"
#include "codec/c_layer.h"
#include "codec/test_support.h"

namespace tess {
namespace {

using namespace testing;  // the codec tests' helpers

TEST(EncodeWebp, RefusesSidesAboveTheLimitBeforeEncoding) {
  struct Case {
    uint64_t width, height;
  };
  // Each side is exceeded on its own, so a check that looked at only one of them would fail here.
  for (const Case& c : {Case{16384, 10}, Case{10, 16384}}) {
    DecodedImage image;  // no pixels: the check comes first
    image.width = c.width;
    image.height = c.height;
    image.channels = 3;
    auto result = encode_webp(image, false, 75, true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CodecError::too_large("WebP allows at most 16383 pixels per side",
                                                    c.width, c.height));
  }
  // The limit itself must still encode, which guards against an off-by-one in the comparison.
  EXPECT_TRUE(encode_webp(gradient(16383, 1, 3), false, 75, true));
}

TEST(EncodeWebp, RefusesSixteenBitSamples) {
  DecodedImage image = gradient(4, 4, 3);
  image.depth = 16;
  // Doubling the buffer gives it the length that two-byte samples would need. The depth check
  // comes before the length check, so the error is about the depth.
  image.pixels.resize(image.pixels.size() * 2);
  auto result = encode_webp(image, false, 75, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            CodecError::unsupported("WebP takes 8-bit samples; decode with decode_still"));
}

// A quality of 120 must give the same bytes as 100, while 10 and 90 must differ, which shows that
// lossy encoding does use the value. In lossless mode the same pair must agree.
TEST(EncodeWebp, ClampsLossyQualityAndIgnoresItForLossless) {
  const DecodedImage image = gradient(32, 32, 3);
  EXPECT_EQ(encode_webp(image, false, 120, true).value(), encode_webp(image, false, 100, true).value());
  EXPECT_NE(encode_webp(image, false, 10, true).value(), encode_webp(image, false, 90, true).value());
  EXPECT_EQ(encode_webp(image, true, 10, true).value(), encode_webp(image, true, 90, true).value());
}

TEST(EncodeWebp, OutputsDecodeWithDwebp) {
  TempDir dir;
  for (uint64_t channels : {3u, 4u}) {
    for (bool lossless : {false, true}) {
      auto webp = encode_webp(gradient(40, 30, channels), lossless, 80, true);
      ASSERT_TRUE(webp);
      write_file(dir.file("out.webp"), *webp);
      auto decoded = run_command("dwebp " + dir.file("out.webp") + " -o " + dir.file("out.png"));
      EXPECT_EQ(decoded.status, 0) << channels << " " << lossless;
    }
  }
}

TEST(EncodeWebp, KeepsTheIccProfileByteForByte) {
  DecodedImage image = gradient(16, 16, 4);
  Bytes profile(300);
  // The product is cut to one byte, so index 9 gives 279 - 256 = 23. As 31 is odd, the first 256
  // entries take every byte value once, zero included, so a copy that stopped at a null byte would
  // be noticed.
  for (size_t i = 0; i < profile.size(); ++i) profile[i] = uint8_t(i * 31);
  image.icc = profile;
  auto webp = encode_webp(image, false, 75, true);
  ASSERT_TRUE(webp);
  TempDir dir;
  write_file(dir.file("icc.webp"), *webp);
  auto got = run_command("webpmux -get icc " + dir.file("icc.webp") + " -o " + dir.file("p.icc"));
  ASSERT_EQ(got.status, 0);
  EXPECT_EQ(read_file(dir.file("p.icc")), profile);
  EXPECT_EQ(run_command("dwebp " + dir.file("icc.webp") + " -o " + dir.file("o.png")).status, 0);
}

// Frames are counted from 0 in the message: two are accepted as 0 and 1, so the rejected third is
// frame 2. Its time of 50 lies before the previous 100.
TEST(AnimEncoder, ReportsTheFailingFrameNumber) {
  auto encoder = new_anim_encoder(4, 4, 0, true);
  ASSERT_TRUE(encoder);
  std::vector<uint32_t> canvas(16, 0xFF00FF00);
  ASSERT_TRUE(add_anim_frame(*encoder, canvas, 0));
  ASSERT_TRUE(add_anim_frame(*encoder, canvas, 100));
  auto third = add_anim_frame(*encoder, canvas, 50);  // time runs backwards
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind, CodecErrorKind::Encode);
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(third.error().text.rfind("could not add frame 2: ", 0), 0u) << third.error().text;
}

TEST(AnimEncoder, RefusesSidesAboveTheLimit) {
  auto encoder = new_anim_encoder(16384, 2, 0, true);
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error(),
            CodecError::too_large("WebP allows at most 16383 pixels per side", 16384, 2));
}

// Two identical canvases end up as a still image without the animation flag, even though a loop
// count of 3 was requested. Changing one pixel is enough to keep both frames, and then the count
// must be present.
TEST(AnimEncoder, WritesLoopCountOnlyOnAnimatedOutput) {
  for (bool identical : {false, true}) {
    auto encoder = new_anim_encoder(4, 4, 0, true);
    ASSERT_TRUE(encoder);
    std::vector<uint32_t> canvas(16, 0xFFFF0000);
    ASSERT_TRUE(add_anim_frame(*encoder, canvas, 0));
    if (!identical) canvas[5] = 0xFF0000FF;
    ASSERT_TRUE(add_anim_frame(*encoder, canvas, 100));
    auto webp = finish_anim(std::move(*encoder), 200, true, 3, std::nullopt);
    ASSERT_TRUE(webp) << webp.error().text;
    // The demuxer reads these bytes in place, so webp must outlive demux.
    WebPData data{webp->data(), webp->size()};
    WebPDemuxer* demux = WebPDemux(&data);
    ASSERT_NE(demux, nullptr);
    const bool animated = WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS) & ANIMATION_FLAG;
    EXPECT_EQ(animated, !identical);
    if (animated) {
      EXPECT_EQ(WebPDemuxGetI(demux, WEBP_FF_LOOP_COUNT), 3u);
    }
    WebPDemuxDelete(demux);
  }
}

// Of 400 characters 255 remain, the next place being taken by the terminating null. The lone byte
// FF is not valid UTF-8 and becomes U+FFFD, which is the three bytes EF BF BD.
TEST(CLayerError, CutsAtTheBufferAndReplacesInvalidUtf8) {
  CErrorBuffer buffer;
  codec_set_error(buffer.data(), buffer.size(), "%s", std::string(400, 'x').c_str());
  EXPECT_EQ(c_layer_error(buffer).text, std::string(255, 'x'));
  std::strcpy(buffer.data(), "bad \xFF byte");
  EXPECT_EQ(c_layer_error(buffer).text, "bad \xEF\xBF\xBD byte");
}

}  // namespace
}  // namespace tess

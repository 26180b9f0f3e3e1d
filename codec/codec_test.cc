/*
 * Runs both entry points on small images, some built in memory and some made by ImageMagick's
 * convert. Refusals are compared with the expected errors, while output is checked with libwebp's
 * parser, by running dwebp and avifdec, or by comparing two runs. The command-line tools must
 * therefore be installed for these tests to pass.
 */
#include "codec/codec.h"

#include <gtest/gtest.h>
#include <webp/decode.h>

#include <algorithm>
#include <functional>
#include <string>

#include "codec/test_images.h"

namespace tess {
namespace {

using namespace testing;  // the codec tests' helpers

// 1 lossy, 2 lossless, 0 when the bytes are no WebP.
int webp_format(const Bytes& webp) {
  // The struct is filled by WebPGetFeatures and read only after it reports success.
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(webp.data(), webp.size(), &features) != VP8_STATUS_OK) return 0;
  return features.format;
}

TEST(EntryPoints, RefuseWhatTheyDoNotConvert) {
  const CodecOptions options;
  struct Case {
    Bytes input;
    CodecError webp, avif;
  };
  const CodecError unknown = CodecError::unsupported("unknown input format");
  // The non-empty inputs are near misses: a JPEG start cut after two bytes, a PNG signature
  // without its eighth byte, and a GIF version that is neither 87a nor 89a. Each must fail at the
  // sniffing step, with the same error from both entry points.
  const Case cases[] = {
      {{}, CodecError::empty_input(), CodecError::empty_input()},
      {{0xFF}, unknown, unknown},
      {{0xFF, 0xD8}, unknown, unknown},
      {{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A}, unknown, unknown},
      {text_bytes("GIF88a"), unknown, unknown},
  };
  for (const Case& c : cases) {
    auto webp = encode_webp_file(c.input, false, 75, options);
    auto avif = encode_avif_file(c.input, AvifPreset::Balanced, 60, options);
    // These must be ASSERTs: reading error() from a result that holds a value is undefined
    // behaviour.
    ASSERT_FALSE(webp);
    ASSERT_FALSE(avif);
    EXPECT_EQ(webp.error(), c.webp);
    EXPECT_EQ(avif.error(), c.avif);
  }
}

TEST(EntryPoints, SendGifToWebpOnly) {
  // Six bytes are enough to be recognised as GIF but hold no image. AVIF refuses them by format
  // alone, while WebP gets as far as the GIF decoder, so the Decode error below shows which path
  // was taken.
  const Bytes header = text_bytes("GIF89a");
  auto avif = encode_avif_file(header, AvifPreset::Balanced, 60, {});
  ASSERT_FALSE(avif);
  EXPECT_EQ(avif.error(), CodecError::unsupported("GIF cannot be converted to AVIF"));
  auto webp = encode_webp_file(header, false, 75, {});
  ASSERT_FALSE(webp);
  EXPECT_EQ(webp.error().kind, CodecErrorKind::Decode);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(webp.error().text.rfind("GIF: ", 0), 0u) << webp.error().text;

  const Bytes gif = testing::build_gif(
      {4, 4, testing::four_colors(), 0, 0, {}, {testing::solid_frame(0, 0, 4, 4, 1)}});
  auto animated = encode_webp_file(gif, false, 75, {});
  ASSERT_TRUE(animated) << animated.error().text;
  EXPECT_TRUE(animated->notes.empty());
}

TEST(EntryPoints, MakePngLosslessOnlyWhenAskedForWebp) {
  TempDir dir;
  ASSERT_TRUE(testing::write_png(dir.file("in.png"), gradient(24, 20, 4)));
  const Bytes png = read_file(dir.file("in.png"));
  const CodecOptions options;
  // The two calls differ only in the lossless flag, so a difference in format cannot come from the
  // quality.
  auto lossless = encode_webp_file(png, true, 75, options);
  auto lossy = encode_webp_file(png, false, 75, options);
  ASSERT_TRUE(lossless && lossy);
  EXPECT_EQ(webp_format(lossless->bytes), 2);
  EXPECT_EQ(webp_format(lossy->bytes), 1);
  auto avif = encode_avif_file(png, AvifPreset::Balanced, 60, options);
  ASSERT_TRUE(avif) << avif.error().text;
  write_file(dir.file("out.avif"), avif->bytes);
  EXPECT_EQ(run_command("avifdec --info " + dir.file("out.avif")).status, 0);
}

TEST(EntryPoints, ConvertJpegToBothFormats) {
  TempDir dir;
  ASSERT_EQ(run_command("convert -size 32x24 gradient:red-blue " + dir.file("in.jpg")).status, 0);
  const Bytes jpeg = read_file(dir.file("in.jpg"));
  auto webp = encode_webp_file(jpeg, false, 75, {});
  ASSERT_TRUE(webp) << webp.error().text;
  EXPECT_EQ(webp_format(webp->bytes), 1);
  write_file(dir.file("out.webp"), webp->bytes);
  // dwebp has to decode the file and write a PNG, so a zero status shows more than a readable
  // header.
  EXPECT_EQ(run_command("dwebp " + dir.file("out.webp") + " -o " + dir.file("o.png")).status, 0);
  auto avif = encode_avif_file(jpeg, AvifPreset::Fast, 60, {});
  ASSERT_TRUE(avif) << avif.error().text;
  write_file(dir.file("out.avif"), avif->bytes);
  EXPECT_EQ(run_command("avifdec --info " + dir.file("out.avif")).status, 0);
}

// The bytes of a still original may go once it is decoded: wiping them then
// changes nothing in the variant, and a GIF, read to the end, makes no call.
TEST(EntryPoints, CallOnDecodedOnceTheBytesAreReadNoMore) {
  TempDir dir;
  ASSERT_TRUE(testing::write_png(dir.file("in.png"), gradient(24, 20, 4)));
  ASSERT_EQ(run_command("convert -size 32x24 gradient:red-blue " + dir.file("in.jpg")).status, 0);
  using Entry = std::function<CodecResult<EncodedVariant>(ByteView, const OnDecoded&)>;
  // The two lambdas give both entry points one signature, so that a table can hold them as an
  // Entry.
  const Entry webp = [](ByteView bytes, const OnDecoded& on_decoded) {
    return encode_webp_file(bytes, false, 75, {}, on_decoded);
  };
  const Entry avif = [](ByteView bytes, const OnDecoded& on_decoded) {
    return encode_avif_file(bytes, AvifPreset::Fast, 60, {}, on_decoded);
  };
  struct Case {
    Bytes original;
    Entry entry;
    // How often on_decoded must run: once for a still, not at all for a GIF.
    int calls;
  };
  const Case cases[] = {
      {read_file(dir.file("in.jpg")), webp, 1},
      {read_file(dir.file("in.jpg")), avif, 1},
      {read_file(dir.file("in.png")), webp, 1},
      {read_file(dir.file("in.png")), avif, 1},
      {testing::build_gif({4, 4, testing::four_colors(), 0, 0, {},
                           {testing::solid_frame(0, 0, 4, 4, 1)}}),
       webp, 0},
  };
  for (const Case& c : cases) {
    // A copy is needed because the callback overwrites it; c.original must stay whole for the
    // second run.
    Bytes bytes = c.original;
    int calls = 0;
    auto wiped = c.entry(bytes, [&] {
      ++calls;
      // Filling in place keeps the vector's storage and size, so the ByteView held by the running
      // call stays valid. An encoder that still read the original would now see zeros and give
      // other bytes.
      std::ranges::fill(bytes, uint8_t{0});
    });
    // The empty callback also covers the case in which convert_still has nothing to call.
    auto kept = c.entry(c.original, {});
    ASSERT_TRUE(wiped && kept);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(wiped->bytes, kept->bytes);
  }
}

// An image of exactly max_pixels pixels converts, metadata and all: the
// decoders' memory limit has a floor (PNG's IHDR chunk alone used to exceed
// the 8 bytes that max_pixels = 1 gave).
TEST(EntryPoints, ConvertAnImageOfMaxPixelsWithItsProfile) {
  const Bytes icc = srgb_icc();
  JpegSpec jpeg;
  jpeg.width = jpeg.height = 1;
  jpeg.samples = {200, 100, 50};
  const Bytes png = make_png(1, 1, PNG_COLOR_TYPE_RGB, 8, {200, 100, 50});
  GifSpec gif{1, 1, four_colors(), 0, 0, {}, {solid_frame(0, 0, 1, 1, 1)}};
  // The plain files are built before the next line puts the profile into both specs; in the other
  // order the "JPEG" and "GIF" cases would carry one too.
  const Bytes plain_jpeg = make_jpeg(jpeg), plain_gif = build_gif(gif);
  jpeg.icc = gif.icc = icc;
  struct Case {
    const char* name;
    Bytes original;
  };
  const Case cases[] = {
      {"PNG", png},
      {"PNG with iCCP", with_chunks(png, {iccp_chunk(icc)})},
      {"JPEG", plain_jpeg},
      {"JPEG with ICC", make_jpeg(jpeg)},
      {"GIF", plain_gif},
      {"GIF with ICC", build_gif(gif)},
  };
  CodecOptions options;
  // Each image is 1x1, so it sits exactly on the limit: 1 pixel against max_pixels = 1.
  options.max_pixels = 1;
  for (const Case& c : cases) {
    auto webp = encode_webp_file(c.original, false, 75, options);
    // The streamed part is evaluated only when the expectation fails, so error() is not read from
    // a successful result.
    EXPECT_TRUE(webp) << c.name << ": " << codec_error_text(webp.error());
    // Of the three signatures only GIF starts with 'G', and the AVIF entry point refuses GIF.
    if (c.original[0] != 'G') {
      auto avif = encode_avif_file(c.original, AvifPreset::Balanced, 60, options);
      EXPECT_TRUE(avif) << c.name << ": " << codec_error_text(avif.error());
    }
  }
}

}  // namespace
}  // namespace tess

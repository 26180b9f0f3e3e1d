#include "codec/decode.h"

#include <gtest/gtest.h>

#include <random>

#include "codec/test_images.h"

namespace tess {
namespace {

// Damaged files must give a codec error or an image that keeps the
// DecodedImage invariant, never a crash.
TEST(DecodeStill, DamagedInputsNeverCrash) {
  testing::JpegSpec spec;
  spec.width = spec.height = 32;
  spec.samples.resize(32 * 32 * 3);
  for (size_t i = 0; i < spec.samples.size(); ++i) spec.samples[i] = uint8_t(i * 13 % 256);
  const Bytes jpeg = testing::make_jpeg(spec);
  const Bytes png = testing::make_png(32, 32, PNG_COLOR_TYPE_RGB, 8, spec.samples);
  std::mt19937 random(7);
  for (const Bytes* original : {&jpeg, &png}) {
    for (int round = 0; round < 300; ++round) {
      Bytes damaged = *original;
      for (int flips = 0; flips < 4; ++flips) {
        damaged[3 + random() % (damaged.size() - 3)] = uint8_t(random());
      }
      auto image = decode_still(damaged, DecodeOptions{});
      if (image) {
        EXPECT_EQ(image->pixels.size(),
                  image->width * image->height * image->channels * (image->depth / 8));
      }
    }
  }
}

// Corrupt entropy-coded data is a failure, not an image of filler pixels.
TEST(DecodeStill, CorruptJpegScanIsRefused) {
  testing::JpegSpec spec;
  spec.width = spec.height = 64;
  spec.samples.resize(64 * 64 * 3);
  for (size_t i = 0; i < spec.samples.size(); ++i) spec.samples[i] = uint8_t(i * 7 % 251);
  Bytes jpeg = testing::make_jpeg(spec);
  // Insert an end-of-image marker in the middle of the scan data.
  jpeg.insert(jpeg.begin() + static_cast<long>(jpeg.size() / 2), {0xFF, 0xD9});
  auto image = decode_still(jpeg, DecodeOptions{});
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().kind, CodecErrorKind::Decode);
  EXPECT_EQ(image.error().text.rfind("JPEG: Corrupt JPEG data", 0), 0u) << image.error().text;
}

}  // namespace
}  // namespace tess

/*
 * Tests the preset tables, the tile arithmetic, the encoder itself and the processor count, with
 * libavif and the avifenc and avifdec tools as outside witnesses. The tile tests are pure
 * calculation, so one of them can sweep millions of sizes. Most encode tests make a small image
 * with gradient or sixteen_bit, encode it and look at the result with read_avif. Where a test
 * needs arguments that encode_avif would cut or never choose, it calls avif_encode_still directly.
 */
#include "codec/avif.h"

#include <avif/avif.h>
#include <sched.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "codec/c/tess_codec.h"
#include "codec/processors.h"
#include "codec/test_images.h"
#include "codec/test_support.h"

namespace tess {
namespace {

using namespace testing;  // the codec tests' helpers

// What libavif reads back from an AVIF.
struct AvifInfo {
  // A file that cannot be read leaves these defaults, which then fail the comparisons in the
  // tests.
  uint32_t depth = 0;
  avifPixelFormat format = AVIF_PIXEL_FORMAT_NONE;
  int primaries = 0, transfer = 0, matrix = 0;
  bool alpha = false;
  Bytes icc;
};

AvifInfo read_avif(const Bytes& bytes) {
  AvifInfo info;
  avifDecoder* decoder = avifDecoderCreate();
  // Parsing is enough: it fills in the header values without decoding a frame.
  if (avifDecoderSetIOMemory(decoder, bytes.data(), bytes.size()) == AVIF_RESULT_OK &&
      avifDecoderParse(decoder) == AVIF_RESULT_OK) {
    const avifImage* image = decoder->image;
    info.depth = image->depth;
    info.format = image->yuvFormat;
    info.primaries = image->colorPrimaries;
    info.transfer = image->transferCharacteristics;
    info.matrix = image->matrixCoefficients;
    info.alpha = decoder->alphaPresent;
    // Copied, because the image belongs to the decoder and goes with it in avifDecoderDestroy.
    info.icc.assign(image->icc.data, image->icc.data + image->icc.size);
  }
  avifDecoderDestroy(decoder);
  return info;
}

// Widens an 8-bit gradient to 16 bits by writing each byte twice: 0x80 becomes 0x8080, which reads
// the same in either byte order.
DecodedImage sixteen_bit(uint64_t width, uint64_t height) {
  DecodedImage image = gradient(width, height, 3);
  PixelBytes wide;
  for (uint8_t sample : image.pixels) {
    wide.push_back(sample);
    wide.push_back(sample);
  }
  image.pixels = wide;
  image.depth = 16;
  return image;
}

TEST(AvifQuantizer, MapsQualityLikeNewerLibavif) {
  struct Case {
    int quality, quantizer;
  };
  // The values fall evenly from 63 at quality 0 to 0 at quality 100: quality 60 gives 25.2,
  // rounded to 25, and 50 gives 31.5, rounded to 32. A quality of 120 counts as 100.
  for (const Case& c : {Case{0, 63}, Case{50, 32}, Case{60, 25}, Case{100, 0}, Case{120, 0}}) {
    EXPECT_EQ(avif_quantizer_for_quality(c.quality), c.quantizer) << c.quality;
  }
}

TEST(AvifPresets, FollowTheTable) {
  // Balanced is expected to be the struct's defaults, so a changed default changes this preset
  // too.
  AvifPresetSettings balanced;
  EXPECT_EQ(avif_preset_settings(AvifPreset::Balanced, 0), balanced);
  AvifPresetSettings compact;
  compact.speed = 0;
  compact.depth_override = 10;
  compact.threads = available_processors();
  EXPECT_EQ(avif_preset_settings(AvifPreset::Compact, 0), compact);
  AvifPresetSettings fast;
  fast.speed = 9;
  fast.subsample_420 = true;
  fast.transfer_characteristics = 13;
  fast.matrix_coefficients = 6;
  fast.auto_tiling = false;
  fast.tile_rows_log2 = fast.tile_cols_log2 = 6;
  EXPECT_EQ(avif_preset_settings(AvifPreset::Fast, 0), fast);
  // A count given by the caller wins over each preset's own.
  for (AvifPreset preset : {AvifPreset::Balanced, AvifPreset::Compact, AvifPreset::Fast}) {
    EXPECT_EQ(avif_preset_settings(preset, 3).threads, 3u);
  }
}

TEST(AvifPresets, AskLibaomForAtMost64Threads) {
  for (AvifPreset preset : {AvifPreset::Balanced, AvifPreset::Compact, AvifPreset::Fast}) {
    EXPECT_EQ(avif_preset_settings(preset, 64).threads, 64u);
    // One past the limit is cut, not refused.
    EXPECT_EQ(avif_preset_settings(preset, 65).threads, 64u);
    EXPECT_EQ(avif_preset_settings(preset, 256).threads, 64u);
  }
  // The processor count is cut as well, so this holds on a machine with more than 64.
  EXPECT_EQ(avif_preset_settings(AvifPreset::Compact, 0).threads,
            std::min(available_processors(), 64u));
}

// Measured with avifenc at the fast preset's settings on photographs: more
// than one thread crashes libaom 3.6 from 513 tiles on (544 and 529 crashed,
// 512 and 484 converted).
TEST(AvifTiles, CountAsLibaomCutsTheImage) {
  struct Case {
    uint64_t width, height;
    int rows_log2, cols_log2;
    uint64_t tiles;
  };
  // 8192 x 1080 has superblocks of 128: 64 columns and 9 rows make 576 tiles, while a height of
  // 1024 makes 8 rows and 512. At 8192 x 480 the superblocks are 64 pixels, so 128 columns pair up
  // into 64 tiles beside 8 rows; one pixel more of height leaves 64 by 4, which is 256.
  const Case cases[] = {
      {4096, 2048, 6, 6, 512},   {4096, 2176, 6, 6, 544},   {2816, 2816, 6, 6, 484},
      {2944, 2944, 6, 6, 529},   {8192, 1024, 6, 6, 512},   {8192, 1080, 6, 6, 576},
      {1024, 8192, 6, 6, 512},   {1100, 8192, 6, 6, 576},   {3000, 2000, 6, 6, 384},
      {4000, 3000, 6, 6, 768},   {4000, 3000, 4, 4, 192},   {4000, 3000, 4, 5, 384},
      {8000, 6000, 6, 6, 2961},  {8000, 6000, 4, 5, 512},   {8192, 480, 6, 6, 512},
      {8192, 481, 6, 6, 256},    {400, 300, 6, 6, 35},      {65500, 1100, 6, 6, 576},
      {65536, 65536, 6, 6, 4096}, {65536, 65536, 4, 5, 512}, {65536, 65536, 0, 0, 512},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(avif_tile_count(c.width, c.height, c.rows_log2, c.cols_log2), c.tiles)
        << c.width << "x" << c.height << " at " << c.rows_log2 << "/" << c.cols_log2;
  }
}

TEST(AvifImageSettings, FastAsksFewerTilesWhereThreadsWouldMeetTooMany) {
  struct Case {
    uint64_t width, height;
    int rows_log2, cols_log2;  // with more than one thread
  };
  // The sizes in the first row stay at or under 512 tiles and keep 6/6; 4096 x 2048 is exactly
  // 512. In the rest the longer side gets 5, the width where both are equal, except that 400 x 300
  // has 35 tiles and is left alone.
  const Case cases[] = {
      {3000, 2000, 6, 6}, {4096, 2048, 6, 6}, {2816, 2816, 6, 6}, {8192, 480, 6, 6},
      {4096, 2176, 4, 5}, {2944, 2944, 4, 5}, {4000, 3000, 4, 5}, {3000, 4000, 5, 4},
      {8000, 6000, 4, 5}, {6000, 8000, 5, 4}, {65536, 65536, 4, 5}, {400, 300, 6, 6},
  };
  for (const Case& c : cases) {
    // 0 takes the preset's 16 threads and so counts as threaded; 100 is cut to 64.
    for (uint32_t threads : {0u, 1u, 2u, 4u, 8u, 16u, 64u, 100u}) {
      const AvifPresetSettings settings =
          avif_image_settings(AvifPreset::Fast, threads, c.width, c.height);
      const bool threaded = threads != 1;
      const std::string label = std::to_string(c.width) + "x" + std::to_string(c.height) +
                                " with " + std::to_string(threads) + " threads";
      EXPECT_EQ(settings.tile_rows_log2, threaded ? c.rows_log2 : 6) << label;
      EXPECT_EQ(settings.tile_cols_log2, threaded ? c.cols_log2 : 6) << label;
      // With the tile request put back, the other settings must equal the plain preset.
      AvifPresetSettings rest = settings;
      rest.tile_rows_log2 = rest.tile_cols_log2 = 6;
      EXPECT_EQ(rest, avif_preset_settings(AvifPreset::Fast, threads)) << label;
    }
  }
  // These presets leave tiling to the encoder, so the size changes nothing.
  for (AvifPreset preset : {AvifPreset::Balanced, AvifPreset::Compact}) {
    EXPECT_EQ(avif_image_settings(preset, 16, 8000, 6000), avif_preset_settings(preset, 16));
  }
}

// At every size up to the side limit, in steps of 32 pixels (every count of
// superblocks, and 480, where they grow from 64 to 128 pixels): the request
// stays the preset's where it is safe, and else is safe.
TEST(AvifImageSettings, NoSizeMeetsMoreTilesThanLibaomEncodesWithThreads) {
  for (uint64_t width = 32; width <= kAvifMaxSide; width += 32) {
    for (uint64_t height = 32; height <= kAvifMaxSide; height += 32) {
      // Two threads are the fewest for which the tile limit applies.
      const AvifPresetSettings settings = avif_image_settings(AvifPreset::Fast, 2, width, height);
      const uint64_t tiles =
          avif_tile_count(width, height, settings.tile_rows_log2, settings.tile_cols_log2);
      // ASSERT stops at the first bad size; the loops cover 2048 x 2048 sizes, and EXPECT could
      // flood the output.
      ASSERT_LE(tiles, kAvifMaxThreadedTiles) << width << "x" << height;
      if (avif_tile_count(width, height, 6, 6) <= kAvifMaxThreadedTiles) {
        // A sum of 12 means 6 and 6, since neither goes above 6; the reduced request sums to 9.
        ASSERT_EQ(settings.tile_rows_log2 + settings.tile_cols_log2, 12) << width << "x" << height;
      }
    }
  }
}

// 4096 x 2176 at 64 x 64 tiles asked is 544 tiles: libaom 3.6 crashed on it
// with two threads.
TEST(EncodeAvif, FastEncodesAPhotoPastTheTilesLibaomTakesWithThreads) {
  DecodedImage image;
  image.width = 4096;
  image.height = 2176;
  image.channels = 3;
  const Bytes photo = photo_samples(4096, 2176);
  image.pixels.assign(photo.begin(), photo.end());
  // Two threads make avif_image_settings lower the request to 4/5; with one it would stay at 6/6.
  auto avif = encode_avif(std::move(image), AvifPreset::Fast, 60, 2);
  ASSERT_TRUE(avif) << avif.error().text;
  EXPECT_EQ(read_avif(*avif).format, AVIF_PIXEL_FORMAT_YUV420);
}

// The C layer passes on the reason libaom gives for a failure.
TEST(AvifEncodeStill, AFailureCarriesTheEncodersReason) {
  const Bytes pixels(4 * 4 * 3, 100);
  uint8_t* out = nullptr;
  size_t length = 0;
  char error[256] = {};
  // Called directly because avif_preset_settings would cut the 65 threads to 64. No release
  // function is passed, as pixels is const and belongs to the test.
  ASSERT_EQ(avif_encode_still(pixels.data(), 4, 4, 12, 3, 8, 60, 10, 0, 0, 1, 1, 1, 1, 0, 0, 65,
                              "ssim", nullptr, 0, nullptr, nullptr, &out, &length, error,
                              sizeof error),
            0);
  EXPECT_EQ(std::string(error),
            "AVIF encode failed: Encoding of color planes failed (aom_codec_enc_init() failed: "
            "Invalid parameter: g_threads out of range [..MAX_NUM_THREADS])");
}

// Whether avif_encode_still succeeds on a tiny image with this tune.
bool encodes_with_tune(const char* tune) {
  const Bytes pixels(4 * 4 * 3, 100);
  uint8_t* out = nullptr;
  size_t length = 0;
  char error[256] = {};
  const int ok = avif_encode_still(pixels.data(), 4, 4, 12, 3, 8, 60, 10, 0, 0, 1, 1, 1, 1, 0, 0,
                                   1, tune, nullptr, 0, nullptr, nullptr, &out, &length, error,
                                   sizeof error);
  // out starts as null, which free accepts, so a failure that leaves it unset needs no branch.
  std::free(out);
  return ok == 1;
}

TEST(AvifTune, IsSsimulacra2WhereTheEncoderTakesItElseSsim) {
  const std::string_view tune = avif_tune();
  // The expected name is found by a separate encode, so the test holds with either kind of
  // encoder.
  EXPECT_EQ(tune, encodes_with_tune("ssimulacra2") ? "ssimulacra2" : "ssim");
  EXPECT_TRUE(encodes_with_tune(std::string(tune).c_str()));
  // Shows that a refused tune comes back as a failure; without that the probe in avif_tune would
  // tell nothing.
  EXPECT_FALSE(encodes_with_tune("no-such-tune"));
}

TEST(EncodeAvif, RefusesSidesAboveTheLimit) {
  DecodedImage image;  // no pixels: the check comes first
  image.width = 65537;
  image.height = 1;
  image.channels = 3;
  auto result = encode_avif(image, AvifPreset::Fast, 60, 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            CodecError::too_large("AVIF takes at most 65536 pixels a side", 65537, 1));
  // The limit itself passes: a side of exactly 65536 encodes.
  EXPECT_TRUE(encode_avif(gradient(65536, 1, 3), AvifPreset::Fast, 60, 0));
}

TEST(EncodeAvif, PresetsGiveTheirDepthChromaAndColour) {
  struct Case {
    AvifPreset preset;
    bool sixteen;
    uint32_t depth;
    avifPixelFormat format;
    int transfer, matrix;
  };
  // Depth follows the samples (8 stays 8, 16 becomes 12) unless the preset sets one, as Compact
  // does with 10. Fast alone gives 4:2:0 chroma and its own transfer and matrix codes.
  const Case cases[] = {
      {AvifPreset::Balanced, false, 8, AVIF_PIXEL_FORMAT_YUV444, 1, 1},
      {AvifPreset::Balanced, true, 12, AVIF_PIXEL_FORMAT_YUV444, 1, 1},
      {AvifPreset::Compact, false, 10, AVIF_PIXEL_FORMAT_YUV444, 1, 1},
      {AvifPreset::Fast, false, 8, AVIF_PIXEL_FORMAT_YUV420, 13, 6},
      {AvifPreset::Fast, true, 12, AVIF_PIXEL_FORMAT_YUV420, 13, 6},
  };
  for (const Case& c : cases) {
    const DecodedImage image = c.sixteen ? sixteen_bit(16, 16) : gradient(16, 16, 3);
    auto avif = encode_avif(image, c.preset, 60, 2);
    ASSERT_TRUE(avif) << avif.error().text;
    const AvifInfo info = read_avif(*avif);
    EXPECT_EQ(info.depth, c.depth);
    EXPECT_EQ(info.format, c.format);
    EXPECT_EQ(info.primaries, 1);
    EXPECT_EQ(info.transfer, c.transfer);
    EXPECT_EQ(info.matrix, c.matrix);
  }
}

TEST(EncodeAvif, KeepsAlphaAndTheIccProfile) {
  DecodedImage image = gradient(16, 16, 4);
  // Filler bytes, not a real profile: they only have to come back unchanged.
  Bytes profile(200, 7);
  image.icc = profile;
  auto avif = encode_avif(image, AvifPreset::Balanced, 60, 2);
  ASSERT_TRUE(avif);
  const AvifInfo info = read_avif(*avif);
  EXPECT_TRUE(info.alpha);
  EXPECT_EQ(info.icc, profile);
  TempDir dir;
  write_file(dir.file("a.avif"), *avif);
  // A second reader must accept the file too.
  EXPECT_EQ(run_command("avifdec --info " + dir.file("a.avif")).status, 0);
}

TEST(EncodeAvif, QualityChangesTheOutput) {
  const DecodedImage image = gradient(64, 64, 3);
  // The image is const, so each call encodes a copy and the first leaves the pixels whole for the
  // second.
  auto low = encode_avif(image, AvifPreset::Balanced, 20, 2);
  auto high = encode_avif(image, AvifPreset::Balanced, 90, 2);
  ASSERT_TRUE(low && high);
  EXPECT_LT(low->size(), high->size());
}

// The same settings through avifenc give the same bytes.
TEST(EncodeAvif, MatchesAvifencAtQuality60) {
  TempDir dir;
  const DecodedImage image = gradient(48, 40, 3);
  ASSERT_TRUE(testing::write_png(dir.file("in.png"), image));
  auto ours = encode_avif(image, AvifPreset::Balanced, 60, 0);
  ASSERT_TRUE(ours);
  // The options spell out Balanced with its default of 16 threads: speed 6, 4:4:4, tiling left to
  // the encoder. cq-level=25 is the quantizer of quality 60. A change to the preset needs the same
  // change here.
  const std::string command =
      "avifenc -c aom -s 6 -j 16 -y 444 -d 8 -r full --cicp 1/1/1 --min 0 --max 63 "
      "--minalpha 0 --maxalpha 63 --autotiling -a tune=" + std::string(avif_tune()) +
      " -a cq-level=25 " + dir.file("in.png") + " " + dir.file("tool.avif");
  ASSERT_EQ(run_command(command).status, 0);
  // Compared byte for byte, so avifenc has to encode with the same library versions as this
  // program.
  EXPECT_EQ(read_file(dir.file("tool.avif")), *ours);
}

TEST(Processors, ReadTheCgroupQuota) {
  EXPECT_EQ(quota_processors("max 100000\n"), std::nullopt);
  // 150000 out of 100000 is one and a half processors, rounded up to 2; the word max above means
  // no quota.
  EXPECT_EQ(quota_processors("150000 100000\n"), 2u);
  EXPECT_EQ(quota_processors("100000 100000"), 1u);
  EXPECT_EQ(quota_processors("garbage"), std::nullopt);
  EXPECT_GE(available_processors(), 1u);
}

// A thread held to one processor counts one.
TEST(Processors, HonourTheAffinityMask) {
  uint32_t counted = 0;
  // Affinity belongs to a thread, so a thread of its own keeps the limit away from the other
  // tests.
  std::thread pinned([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    // A failed ASSERT returns from the lambda alone and leaves counted at 0, which the check after
    // the join reports.
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    // Processor 0 may be closed to this process, so the first one allowed is taken.
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    counted = available_processors();
  });
  // counted may be read only after the join, since the thread writes it.
  pinned.join();
  EXPECT_EQ(counted, 1u);
}

}  // namespace
}  // namespace tess

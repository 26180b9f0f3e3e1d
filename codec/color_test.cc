/*
 * Checks the colour helpers against in-memory ICC profiles and fixed code points. The header tests
 * start from a valid profile and break one field at a time, so a failure points at the check that
 * changed. The cICP table drives accepted and refused combinations through one loop, and accepted
 * profiles are encoded and classified again. The last tests cover pixel transformation and the
 * error prefix for unreadable profiles.
 */
#include "codec/color.h"

#include <gtest/gtest.h>

#include "codec/test_images.h"

namespace tess {
namespace {

TEST(IccColorModel, HeaderChecks) {
  const Bytes srgb = testing::srgb_icc();
  EXPECT_EQ(icc_color_model(srgb), ColorModel::Rgb);
  EXPECT_EQ(icc_color_model(testing::gray_icc()), ColorModel::Gray);
  EXPECT_EQ(icc_color_model(testing::cmyk_icc()), ColorModel::Cmyk);
  Bytes lab = srgb;
  // Bytes 16 to 19 of an ICC header hold the colour space signature, padded with a space to four
  // characters. A valid space outside RGB, grey and CMYK gives Other rather than nullopt.
  std::memcpy(&lab[16], "Lab ", 4);
  EXPECT_EQ(icc_color_model(lab), ColorModel::Other);

  // An ICC profile needs its 128-byte header and a 4-byte tag count, so 131 bytes is one short of
  // the minimum.
  EXPECT_EQ(icc_color_model(Bytes(srgb.begin(), srgb.begin() + 131)), std::nullopt);
  Bytes no_signature = srgb;
  // Offset 36 starts the fixed profile file signature.
  no_signature[36] = 'x';
  EXPECT_EQ(icc_color_model(no_signature), std::nullopt);
  Bytes too_long = srgb;
  too_long[2] = 0xFF;  // size field beyond the data
  EXPECT_EQ(icc_color_model(too_long), std::nullopt);
  Bytes too_short = srgb;
  // The size field is big-endian, so these four bytes declare 131, below the minimum although the
  // data itself is long enough.
  too_short[0] = too_short[1] = too_short[2] = 0;
  too_short[3] = 131;
  EXPECT_EQ(icc_color_model(too_short), std::nullopt);
}

TEST(ProfileFromCicp, RefusalsAndProfiles) {
  struct Case {
    uint8_t primaries, transfer, matrix;
    bool full_range;
    std::string refusal;  // empty: a profile (or sRGB)
    bool srgb;
  };
  const Case cases[] = {
      {1, 13, 0, true, "", true},
      {1, 13, 9, true, "cICP matrix coefficients 9 (PNG must be RGB)", false},
      {1, 13, 0, false, "cICP narrow range", false},
      {9, 16, 0, true, "HDR transfer function (cICP transfer 16)", false},
      {9, 18, 0, true, "HDR transfer function (cICP transfer 18)", false},
      {0, 13, 0, true, "cICP 0/13", false},
      {1, 3, 0, true, "cICP 1/3", false},
      {1, 200, 0, true, "cICP 1/200", false},
      {9, 1, 0, true, "", false},
      {12, 13, 0, true, "", false},
      {1, 8, 0, true, "", false},
  };
  for (const Case& c : cases) {
    auto profile = profile_from_cicp(c.primaries, c.transfer, c.matrix, c.full_range);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(profile);
      EXPECT_EQ(profile.error(), c.refusal);
      continue;
    }
    ASSERT_TRUE(profile) << profile.error();
    // A successful result may hold a null profile, which stands for sRGB and needs no conversion.
    EXPECT_EQ(*profile == nullptr, c.srgb);
    if (*profile) {
      auto icc = encode_icc_profile(*profile);
      ASSERT_TRUE(icc);
      EXPECT_EQ(icc_color_model(*icc), ColorModel::Rgb);
    }
  }
}

TEST(IsSrgbEquivalent, GammaAndChromaticities) {
  // The order is white x and y, then red, green and blue, so index 2 changed below is the x of
  // red.
  const Chromaticities srgb = {0.3127, 0.329, 0.64, 0.33, 0.3, 0.6, 0.15, 0.06};
  Chromaticities p3 = srgb;
  p3[2] = 0.68;
  EXPECT_TRUE(is_srgb_equivalent(0.45455f, std::nullopt));
  EXPECT_TRUE(is_srgb_equivalent(0.45f, srgb));
  EXPECT_FALSE(is_srgb_equivalent(0.45455f, p3));
  EXPECT_FALSE(is_srgb_equivalent(1.0f, std::nullopt));
}

TEST(TransformToSrgb, ChannelCountsAndAlpha) {
  auto profile = parse_icc_profile(testing::display_p3_icc());
  ASSERT_TRUE(profile);
  PixelBuffer rgba;
  rgba.samples = {10, 200, 30, 77};
  rgba.width = rgba.height = 1;
  rgba.channels = 4;
  auto converted = transform_to_srgb(*profile, rgba);
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->channels, 4u);
  EXPECT_EQ(converted->samples[3], 77);

  PixelBuffer five = rgba;
  five.channels = 5;
  five.samples.push_back(0);
  auto refused = transform_to_srgb(*profile, five);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CodecError::decode("unsupported channel count 5"));
}

TEST(ParseIccProfile, GarbageIsDecodeError) {
  Bytes garbage = testing::srgb_icc();
  // The header stays intact, so the failure has to come from the tag data behind it.
  std::fill(garbage.begin() + 128, garbage.end(), 0xEE);
  auto profile = parse_icc_profile(garbage);
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error().text.rfind("ICC profile: ", 0), 0u);
}

}  // namespace
}  // namespace tess

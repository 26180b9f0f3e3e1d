// Colour handling of decoded stills: an embedded ICC profile is kept, or the
// pixels are converted to sRGB, or an unusable profile is dropped with a
// reason; PNG cICP becomes an ICC profile; PNG gAMA/cHRM are applied or
// noted. Profiles and transforms are lcms2's.
#pragma once

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/orient.h"
#include "codec/types.h"

namespace tess {

struct ProfileCloser {
  void operator()(void* profile) const;
};
// An lcms2 profile handle.
using Profile = std::unique_ptr<void, ProfileCloser>;

// The colour model an ICC header names, or none when the data is not a
// plausible ICC profile (short, no "acsp", size field out of range).
std::optional<ColorModel> icc_color_model(ByteView icc);

// Decode "ICC profile: …" when the profile does not parse.
CodecResult<Profile> parse_icc_profile(ByteView icc);
// Decode "ICC encode: …" when the profile cannot be serialised.
CodecResult<Bytes> encode_icc_profile(const Profile& profile);

// Converts gray, gray+alpha, RGB or RGBA pixels (or CMYK ones under a CMYK
// profile) from the profile to sRGB at the same sample depth; gray becomes
// RGB, alpha is carried over, CMYK becomes RGB.
CodecResult<PixelBuffer> transform_to_srgb(const Profile& source, const PixelBuffer& pixels);

// Keeps, converts or drops the original's profile by the policy, adding its
// note; gray pixels end up expanded. Returns the profile to embed, if any.
std::optional<Bytes> apply_icc_policy(PixelBuffer& pixels, ByteView icc, IccPolicy policy,
                                      std::vector<Note>& notes);

// A profile for PNG cICP code points; a null profile when they are sRGB's
// (nothing to do); or the refusal text.
std::expected<Profile, std::string> profile_from_cicp(uint8_t primaries, uint8_t transfer,
                                                      uint8_t matrix, bool full_range);

// PNG cHRM values divided by 100000: white x, y, red x, y, green x, y, blue x, y.
using Chromaticities = std::array<double, 8>;

bool is_srgb_equivalent(float gamma, const std::optional<Chromaticities>& chrm);

// An RGB profile with the cHRM white point and primaries and the power curve 1/gamma.
CodecResult<Profile> profile_from_png_chunks(float gamma, const Chromaticities& chrm);

// Applies PNG gAMA (the chunk's value) and cHRM to pixels that have no other
// colour description: converts to sRGB (PngColorChunksApplied) or notes an
// ignored gamma (PngGammaIgnored).
CodecResult<void> apply_png_chunks(PixelBuffer& pixels, std::optional<uint32_t> gama,
                                   const std::optional<Chromaticities>& chrm,
                                   std::vector<Note>& notes);

}  // namespace tess

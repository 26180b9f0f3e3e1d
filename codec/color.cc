/*
 * Brings pixels to sRGB through lcms2, or decides that their profile is kept or dropped. An
 * embedded ICC profile goes through apply_icc_policy and PNG gAMA/cHRM through apply_png_chunks;
 * both end in transform_to_srgb when a conversion is needed, while profile_from_cicp only builds a
 * profile. Error texts pass through a per-thread buffer, so install_lcms_handler has to run before
 * an lcms2 call whose failure is read with lcms_error.
 */
#include "codec/color.h"

#include <lcms2.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace tess {

namespace {

// lcms2 reports errors through one process-wide handler; the text of the
// last error is kept per thread so that concurrent conversions do not mix.
// A fixed buffer: the handler runs inside lcms2's frames, where nothing may
// allocate or throw.
thread_local char last_lcms_error[256];

// snprintf cuts a longer message to 255 characters and always ends it with a zero byte.
void record_lcms_error(cmsContext, cmsUInt32Number, const char* text) {
  std::snprintf(last_lcms_error, sizeof last_lcms_error, "%s", text != nullptr ? text : "");
}

// The handler is installed once per process, but the text is cleared on every call; without that,
// a failure that reports nothing would show this thread's previous message.
void install_lcms_handler() {
  static std::once_flag once;
  std::call_once(once, [] { cmsSetLogErrorHandler(record_lcms_error); });
  last_lcms_error[0] = '\0';
}

std::string lcms_error() {
  // lcms2 can return a failure without calling the handler, which leaves the buffer empty.
  return last_lcms_error[0] == '\0' ? std::string("unknown error") : last_lcms_error;
}

// Reads four bytes, most significant first: 00 00 02 0C gives 524. There is no bounds check, so
// the caller must ensure that at + 3 lies inside data.
uint32_t be32(ByteView data, size_t at) {
  return uint32_t{data[at]} << 24 | uint32_t{data[at + 1]} << 16 | uint32_t{data[at + 2]} << 8 |
         data[at + 3];
}

std::string_view pixel_kind(const PixelBuffer& pixels) {
  return pixels.channels <= 2 ? "grayscale" : "RGB";
}

struct TransformCloser {
  void operator()(void* transform) const { cmsDeleteTransform(transform); }
};
using Transform = std::unique_ptr<void, TransformCloser>;

struct ToneCurveCloser {
  void operator()(cmsToneCurve* curve) const { cmsFreeToneCurve(curve); }
};
using ToneCurve = std::unique_ptr<cmsToneCurve, ToneCurveCloser>;

Profile srgb_profile() { return Profile(cmsCreate_sRGBProfile()); }

// Null when lcms2 refuses the white point, primaries or curve.
Profile rgb_profile(const Chromaticities& xy, const ToneCurve& curve) {
  // cicp_curve gives null for a transfer value it does not hold; stopping here keeps that null out
  // of lcms2 and passes it on as a null profile.
  if (!curve) return nullptr;
  const cmsCIExyY white{xy[0], xy[1], 1.0};
  const cmsCIExyYTRIPLE primaries{{xy[2], xy[3], 1.0}, {xy[4], xy[5], 1.0}, {xy[6], xy[7], 1.0}};
  // One curve serves all three channels. The array only borrows it; the caller's ToneCurve still
  // frees it.
  cmsToneCurve* curves[3] = {curve.get(), curve.get(), curve.get()};
  return Profile(cmsCreateRGBProfile(&white, &primaries, curves));
}

}  // namespace

// unique_ptr skips the deleter for a null handle, so a null Profile can stand for "no profile".
void ProfileCloser::operator()(void* profile) const { cmsCloseProfile(profile); }

std::optional<ColorModel> icc_color_model(ByteView icc) {
  // 132 bytes are the 128-byte ICC header and the 4-byte tag count. The length test comes first so
  // that the fixed offsets read here and below stay inside the data.
  if (icc.size() < 132 || std::memcmp(icc.data() + 36, "acsp", 4) != 0) return std::nullopt;
  const uint32_t size = be32(icc, 0);
  // Trailing bytes are accepted, missing ones are not: in 600 bytes of data a size field of 588
  // passes and one of 700 is refused.
  if (size > icc.size() || size < 132) return std::nullopt;
  const char* space = reinterpret_cast<const char*>(icc.data() + 16);
  if (std::memcmp(space, "RGB ", 4) == 0) return ColorModel::Rgb;
  if (std::memcmp(space, "GRAY", 4) == 0) return ColorModel::Gray;
  if (std::memcmp(space, "CMYK", 4) == 0) return ColorModel::Cmyk;
  // A colour space such as Lab is still a plausible profile, so it gives Other and not nullopt;
  // apply_icc_policy then names the mismatch as its drop reason.
  return ColorModel::Other;
}

CodecResult<Profile> parse_icc_profile(ByteView icc) {
  install_lcms_handler();
  Profile profile(cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size())));
  if (!profile) return std::unexpected(CodecError::decode("ICC profile: " + lcms_error()));
  return profile;
}

CodecResult<Bytes> encode_icc_profile(const Profile& profile) {
  install_lcms_handler();
  cmsUInt32Number length = 0;
  // With a null buffer lcms2 only reports the size needed; the second call below writes the
  // profile into a vector of that size.
  if (!cmsSaveProfileToMem(profile.get(), nullptr, &length) || length == 0) {
    return std::unexpected(CodecError::decode("ICC encode: " + lcms_error()));
  }
  Bytes bytes(length);
  if (!cmsSaveProfileToMem(profile.get(), bytes.data(), &length)) {
    return std::unexpected(CodecError::decode("ICC encode: " + lcms_error()));
  }
  bytes.resize(length);
  return bytes;
}

CodecResult<PixelBuffer> transform_to_srgb(const Profile& source, const PixelBuffer& pixels) {
  install_lcms_handler();
  const bool wide = pixels.bytes_per_sample == 2;
  // Four channels can mean RGBA or CMYK, and the buffer does not say which; the profile's colour
  // space decides.
  const bool cmyk = cmsGetColorSpace(source.get()) == cmsSigCmykData;
  cmsUInt32Number in_format = 0;
  uint32_t out_channels = 0;
  switch (pixels.channels) {
    case 1: in_format = wide ? TYPE_GRAY_16 : TYPE_GRAY_8; out_channels = 3; break;
    case 2: in_format = wide ? TYPE_GRAYA_16 : TYPE_GRAYA_8; out_channels = 4; break;
    case 3: in_format = wide ? TYPE_RGB_16 : TYPE_RGB_8; out_channels = 3; break;
    case 4:
      if (cmyk) {
        in_format = wide ? TYPE_CMYK_16 : TYPE_CMYK_8;
        out_channels = 3;
      } else {
        in_format = wide ? TYPE_RGBA_16 : TYPE_RGBA_8;
        out_channels = 4;
      }
      break;
    default:
      return std::unexpected(
          CodecError::decode("unsupported channel count " + std::to_string(pixels.channels)));
  }
  const cmsUInt32Number out_format = out_channels == 4 ? (wide ? TYPE_RGBA_16 : TYPE_RGBA_8)
                                                       : (wide ? TYPE_RGB_16 : TYPE_RGB_8);
  const Profile srgb = srgb_profile();
  // Without this flag lcms2 converts the colours and leaves the output's alpha samples unwritten.
  const cmsUInt32Number flags = out_channels == 4 ? cmsFLAGS_COPY_ALPHA : 0;
  Transform transform(cmsCreateTransform(source.get(), in_format, srgb.get(), out_format,
                                         INTENT_PERCEPTUAL, flags));
  // lcms2 gives null when the profile does not fit the pixel format, for example an RGB profile
  // with gray samples.
  if (!transform) return std::unexpected(CodecError::decode("color transform: " + lcms_error()));
  PixelBuffer out;
  out.width = pixels.width;
  out.height = pixels.height;
  out.channels = out_channels;
  out.bytes_per_sample = pixels.bytes_per_sample;
  out.samples.resize(pixels.width * pixels.height * out_channels * pixels.bytes_per_sample);
  // Row by row keeps each call's pixel count within lcms2's 32-bit counter.
  const size_t in_row = pixels.width * pixels.channels * pixels.bytes_per_sample;
  // The strides differ when the channel count changes: 100 gray 8-bit pixels take 100 bytes in and
  // 300 bytes out.
  const size_t out_row = pixels.width * out_channels * pixels.bytes_per_sample;
  for (uint64_t y = 0; y < pixels.height; ++y) {
    cmsDoTransform(transform.get(), &pixels.samples[y * in_row], &out.samples[y * out_row],
                   static_cast<cmsUInt32Number>(pixels.width));
  }
  return out;
}

std::optional<Bytes> apply_icc_policy(PixelBuffer& pixels, ByteView icc, IccPolicy policy,
                                      std::vector<Note>& notes) {
  const std::optional<ColorModel> model = icc_color_model(icc);
  // Dropping a profile is not an error: the reason becomes a note, gray pixels are expanded as on
  // the other paths, and the result says there is nothing to embed.
  auto drop = [&](std::string reason) {
    notes.push_back(Note::icc_dropped(std::move(reason)));
    expand_gray(pixels);
    return std::nullopt;
  };
  if (!model) return drop("not a valid ICC profile");
  const bool rgb_pixels = pixels.channels >= 3;
  const bool rgb_pair = *model == ColorModel::Rgb && rgb_pixels;
  const bool gray_pair = *model == ColorModel::Gray && !rgb_pixels;
  // The profile must describe the same kind of pixels. Cmyk and Other match neither pair, so such
  // profiles are dropped even on four-channel pixels, which count as RGB here.
  if (!rgb_pair && !gray_pair) {
    return drop(std::string(color_model_text(*model)) + " profile on " + std::string(pixel_kind(pixels)) +
                " pixels");
  }
  // Keep holds for RGB only. A gray profile is converted under either policy, because the pixels
  // leave here as RGB and it would no longer fit them.
  if (rgb_pair && policy == IccPolicy::Keep) {
    notes.push_back(Note::of(NoteKind::IccKept));
    return Bytes(icc.begin(), icc.end());
  }
  CodecResult<Profile> profile = parse_icc_profile(icc);
  // Up to the move below, pixels is unchanged, so a profile that fails to parse or convert can
  // still be dropped with the original samples intact.
  if (!profile) return drop(codec_error_text(profile.error()));
  CodecResult<PixelBuffer> converted = transform_to_srgb(*profile, pixels);
  if (!converted) return drop(codec_error_text(converted.error()));
  pixels = std::move(*converted);
  notes.push_back(Note::icc_converted(*model));
  return std::nullopt;
}

namespace {

struct CicpPrimaries {
  uint8_t code;
  Chromaticities xy;  // white, red, green, blue
};

constexpr double kD65x = 0.3127, kD65y = 0.3290;
// Searched by code in profile_from_cicp; a code without a row, such as 2 or 10, is refused there.
constexpr CicpPrimaries kCicpPrimaries[] = {
    {1, {kD65x, kD65y, 0.640, 0.330, 0.300, 0.600, 0.150, 0.060}},
    {4, {0.310, 0.316, 0.670, 0.330, 0.210, 0.710, 0.140, 0.080}},
    {5, {kD65x, kD65y, 0.640, 0.330, 0.290, 0.600, 0.150, 0.060}},
    {6, {kD65x, kD65y, 0.630, 0.340, 0.310, 0.595, 0.155, 0.070}},
    {7, {kD65x, kD65y, 0.630, 0.340, 0.310, 0.595, 0.155, 0.070}},
    {8, {0.310, 0.316, 0.681, 0.319, 0.243, 0.692, 0.145, 0.049}},
    {9, {kD65x, kD65y, 0.708, 0.292, 0.170, 0.797, 0.131, 0.046}},
    {11, {0.314, 0.351, 0.680, 0.320, 0.265, 0.690, 0.150, 0.060}},
    {12, {kD65x, kD65y, 0.680, 0.320, 0.265, 0.690, 0.150, 0.060}},
    {22, {kD65x, kD65y, 0.630, 0.340, 0.295, 0.605, 0.155, 0.077}},
};

// The decoding curve (signal to linear light) of a CICP transfer value, as
// an lcms2 parametric curve; null for curves this table does not hold.
ToneCurve cicp_curve(uint8_t transfer) {
  // The zero-filled array gives lcms2 a full set of parameters for the shorter lists. The copy is
  // unchecked, so a list may hold at most ten values.
  auto parametric = [](int type, std::initializer_list<double> values) {
    double params[10] = {};
    std::copy(values.begin(), values.end(), params);
    return ToneCurve(cmsBuildParametricToneCurve(nullptr, type, params));
  };
  switch (transfer) {
    case 1: case 6: case 14: case 15:  // BT.709
      // lcms2's type 4 takes g, a, b, c, d and gives (a*x + b)^g from d upwards and c*x below. The
      // two parts meet at d: for x = 0.081 the line gives 0.081 / 4.5 = 0.018 and the power (0.18
      // / 1.099)^(1 / 0.45), also about 0.018.
      return parametric(4, {1 / 0.45, 1 / 1.099, 0.099 / 1.099, 1 / 4.5, 0.081});
    case 4: return ToneCurve(cmsBuildGamma(nullptr, 2.2));
    case 5: return ToneCurve(cmsBuildGamma(nullptr, 2.8));
    case 7:  // SMPTE 240M
      return parametric(4, {1 / 0.45, 1 / 1.1115, 0.1115 / 1.1115, 1 / 4.0, 0.0912});
    case 8: return ToneCurve(cmsBuildGamma(nullptr, 1.0));
    case 13:  // sRGB
      return parametric(4, {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045});
    default: return nullptr;
  }
}

}  // namespace

std::expected<Profile, std::string> profile_from_cicp(uint8_t primaries, uint8_t transfer,
                                                      uint8_t matrix, bool full_range) {
  // The checks for matrix, range and HDR come before the table lookup so that each is refused with
  // its own reason and not with the general "cICP p/t" text.
  if (matrix != 0) {
    return std::unexpected("cICP matrix coefficients " + std::to_string(matrix) +
                           " (PNG must be RGB)");
  }
  if (!full_range) return std::unexpected(std::string("cICP narrow range"));
  if (transfer == 16 || transfer == 18) {
    return std::unexpected("HDR transfer function (cICP transfer " + std::to_string(transfer) +
                           ")");
  }
  // sRGB primaries with the sRGB curve need no conversion. The result is a success holding a null
  // handle, so a caller must test the handle as well as the expected.
  if (primaries == 1 && transfer == 13) return Profile();
  install_lcms_handler();
  const std::string refusal =
      "cICP " + std::to_string(primaries) + "/" + std::to_string(transfer);
  for (const CicpPrimaries& entry : kCicpPrimaries) {
    if (entry.code != primaries) continue;
    // The temporary curve lives until the end of this statement, long enough for the profile to be
    // built. Null here means an unknown transfer or a refusal by lcms2: 1/17 has a row but no
    // curve and ends as "cICP 1/17".
    Profile profile = rgb_profile(entry.xy, cicp_curve(transfer));
    if (!profile) return std::unexpected(refusal);
    return profile;
  }
  return std::unexpected(refusal);
}

bool is_srgb_equivalent(float gamma, const std::optional<Chromaticities>& chrm) {
  static constexpr Chromaticities kSrgb = {0.3127, 0.329, 0.64, 0.33, 0.3, 0.6, 0.15, 0.06};
  // 0.45455 is 1 / 2.2. A gAMA of 45455 passes, while 50000 gives 0.5 and fails. The negated
  // comparison also turns NaN away.
  if (!(std::fabs(gamma - 0.45455f) < 0.01f)) return false;
  // With no cHRM, a matching gamma alone counts as sRGB.
  if (!chrm) return true;
  for (size_t i = 0; i < kSrgb.size(); ++i) {
    // Every coordinate must lie within 0.01: a red x of 0.648 passes, 0.680 does not.
    if (!(std::fabs((*chrm)[i] - kSrgb[i]) <= 0.01)) return false;
  }
  return true;
}

CodecResult<Profile> profile_from_png_chunks(float gamma, const Chromaticities& chrm) {
  install_lcms_handler();
  // The exponent is the inverse of the file gamma, so 0.5 gives a power of 2.0. gamma must be
  // above zero, which apply_png_chunks checks before it calls.
  Profile profile = rgb_profile(chrm, ToneCurve(cmsBuildGamma(nullptr, 1.0 / gamma)));
  if (!profile) return std::unexpected(CodecError::decode("ICC profile: " + lcms_error()));
  return profile;
}

CodecResult<void> apply_png_chunks(PixelBuffer& pixels, std::optional<uint32_t> gama,
                                   const std::optional<Chromaticities>& chrm,
                                   std::vector<Note>& notes) {
  // Without gAMA nothing happens: a cHRM on its own is neither applied nor noted.
  if (!gama) return {};
  const float gamma = static_cast<float>(*gama) / 100000.0f;
  // A gAMA of 0 would lead to a division by zero in profile_from_png_chunks, so it is treated like
  // a missing chunk.
  if (!(gamma > 0)) return {};
  if (is_srgb_equivalent(gamma, chrm)) return {};
  if (!chrm) {
    notes.push_back(Note::gamma_ignored(gamma));
    return {};
  }
  CodecResult<Profile> profile = profile_from_png_chunks(gamma, *chrm);
  // Unlike in apply_icc_policy, a failure from here on is returned as an error and not turned into
  // a note.
  if (!profile) {
    return std::unexpected(CodecError::decode("color transform: " + profile.error().text));
  }
  // The profile is an RGB one, so gray samples must become RGB before the transform or lcms2 would
  // refuse the pair. If the transform then fails, pixels stays expanded.
  expand_gray(pixels);
  CodecResult<PixelBuffer> converted = transform_to_srgb(*profile, pixels);
  if (!converted) return std::unexpected(converted.error());
  pixels = std::move(*converted);
  notes.push_back(Note::of(NoteKind::PngColorChunksApplied));
  return {};
}

}  // namespace tess

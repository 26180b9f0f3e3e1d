/*
 * Checks still decoding from encoded bytes to finished pixels, mostly through decode_still, with
 * one test calling scan_jpeg_markers directly. The small spec builders describe an image,
 * make_jpeg encodes it, and the tests compare dimensions, pixels, error texts and notes with what
 * is expected. Notes are compared as text and in order, so reordering the decoder's steps can fail
 * a test even when the pixels stay the same. JPEG is lossy, so colors are checked with thresholds
 * or psnr, and exact equality is kept for buffers that come from the same encoded image data.
 */
#include "codec/jpeg.h"

#include <gtest/gtest.h>

#include <cmath>

#include "codec/decode.h"
#include "codec/test_images.h"

namespace tess {
namespace {

using testing::JpegSpec;
using testing::make_jpeg;
using testing::pattern;

// Keeps the order in which the notes were recorded, which the comparisons below rely on.
std::vector<std::string> note_texts(const DecodedImage& image) {
  std::vector<std::string> texts;
  for (const Note& note : image.notes) texts.push_back(note_text(note));
  return texts;
}

DecodeOptions options(IccPolicy icc = IccPolicy::Keep) {
  DecodeOptions o;
  o.icc = icc;
  return o;
}

JpegSpec rgb_spec() {
  JpegSpec spec;
  spec.samples = pattern(16, 16, 3, {220, 30, 30}, {30, 30, 220});
  return spec;
}

JpegSpec gray_spec() {
  JpegSpec spec;
  spec.components = 1;
  spec.in_space = JCS_GRAYSCALE;
  spec.jpeg_space = JCS_GRAYSCALE;
  spec.samples = pattern(16, 16, 1, {40}, {200});
  return spec;
}

// The samples are always handed over as CMYK; space chooses how the file stores them. With
// inverted ink 0 means full coverage, so {0, 255, 255, 255} is pure cyan and {255, 255, 255, 0} is
// pure black.
JpegSpec cmyk_spec(J_COLOR_SPACE space) {
  JpegSpec spec;
  spec.components = 4;
  spec.in_space = JCS_CMYK;
  spec.jpeg_space = space;
  // Adobe-style inverted ink: left half cyan, right half black.
  spec.samples = pattern(16, 16, 4, {0, 255, 255, 255}, {255, 255, 255, 0});
  return spec;
}

// Peak signal-to-noise ratio in decibels; higher means more alike. Identical input would divide by
// zero, so it returns 99 instead. A mean squared error of 65 gives about 30 dB. The loop runs over
// the size of a, so b must be at least as long.
double psnr(ByteView a, ByteView b) {
  double error = 0;
  for (size_t i = 0; i < a.size(); ++i) error += std::pow(double(a[i]) - double(b[i]), 2);
  if (error == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (error / double(a.size())));
}

TEST(DecodeJpeg, EveryExifOrientationComesOutUpright) {
  for (int o = 2; o <= 8; ++o) {
    // Each orientation has a tagged JPEG and a PNG that already shows the upright result.
    const std::string base = std::string(TESSALINE_TESTDATA) + "/testdata/orient" +
                             std::to_string(o);
    auto image = decode_still(testing::read_file(base + ".jpg"), options());
    auto upright = decode_still(testing::read_file(base + "-upright.png"), options());
    ASSERT_TRUE(image) << o;
    ASSERT_TRUE(upright) << o;
    EXPECT_EQ(image->width, upright->width) << o;
    EXPECT_EQ(image->height, upright->height) << o;
    // Must stop the test on a mismatch, because psnr indexes both buffers by the size of the
    // first.
    ASSERT_EQ(image->pixels.size(), upright->pixels.size()) << o;
    EXPECT_GE(psnr(image->pixels, upright->pixels), 30) << o;
    // Turning the pixels is one of the last decoding steps, so its note comes last, while the note
    // about the EXIF block comes first.
    EXPECT_EQ(note_texts(*image).back(), "OrientationApplied(" + std::to_string(o) + ")");
    EXPECT_EQ(note_texts(*image).front(), "ExifDropped");
  }
}

TEST(DecodeJpeg, PixelLimitAndSampling) {
  const Bytes jpeg = make_jpeg(rgb_spec());
  DecodeOptions limit = options();
  // 16 x 16 is exactly 256 pixels: the limit itself is still accepted, and 255 is the first value
  // that refuses the image.
  limit.max_pixels = 256;
  auto exact = decode_still(jpeg, limit);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->channels, 3u);
  EXPECT_EQ(exact->pixels.size(), 16u * 16 * 3);
  limit.max_pixels = 255;
  auto over = decode_still(jpeg, limit);
  ASSERT_FALSE(over);
  EXPECT_EQ(codec_error_text(over.error()), "image too large (16x16): exceeds max_pixels 255");

  JpegSpec wide = rgb_spec();
  wide.h_sampling = 4;
  auto refused = decode_still(make_jpeg(wide), options());
  ASSERT_FALSE(refused);
  EXPECT_EQ(codec_error_text(refused.error()),
            "unsupported: JPEG chroma sampling factors [(4, 1), (1, 1), (1, 1)] (only 1 and 2 "
            "are decoded reliably)");
}

TEST(DecodeJpeg, GainMapExifAndXmpNotes) {
  JpegSpec spec = rgb_spec();
  // The identifier is 28 characters plus a terminating NUL that belongs to it. The explicit length
  // 29 keeps that NUL, which a plain literal would lose.
  Bytes xmp = testing::text_bytes(std::string_view("http://ns.adobe.com/xap/1.0/\0", 29));
  const Bytes body = testing::text_bytes("<x:xmpmeta hdrgm:Version=\"1.0\"/>");
  xmp.insert(xmp.end(), body.begin(), body.end());
  // Orientation 1 means already upright, so the EXIF block yields ExifDropped but no
  // OrientationApplied. The XMP block yields two notes, one for itself and one for the gain map it
  // announces.
  spec.app = {{JPEG_APP0 + 1, testing::exif_orientation(1)}, {JPEG_APP0 + 1, xmp}};
  auto image = decode_still(make_jpeg(spec), options());
  ASSERT_TRUE(image);
  EXPECT_EQ(note_texts(*image),
            (std::vector<std::string>{"GainMapDropped", "ExifDropped", "XmpDropped"}));
}

TEST(DecodeJpeg, IccPolicies) {
  JpegSpec spec = rgb_spec();
  spec.icc = testing::display_p3_icc();
  const Bytes jpeg = make_jpeg(spec);
  auto kept = decode_still(jpeg, options());
  ASSERT_TRUE(kept);
  EXPECT_EQ(note_texts(*kept), std::vector<std::string>{"IccKept"});
  ASSERT_TRUE(kept->icc);
  EXPECT_EQ(*kept->icc, spec.icc);
  auto converted = decode_still(jpeg, options(IccPolicy::ConvertToSrgb));
  ASSERT_TRUE(converted);
  EXPECT_EQ(note_texts(*converted), std::vector<std::string>{"IccConvertedToSrgb(Rgb)"});
  EXPECT_FALSE(converted->icc);
  // Shows that the pixels were really converted, not just stripped of their profile.
  EXPECT_NE(converted->pixels, kept->pixels);

  struct Case {
    JpegSpec spec;
    Bytes icc;
    std::string note;
  };
  Bytes lying = testing::srgb_icc();
  // The size field is big-endian and starts at byte 0, so this claims at least 0x7F000000 bytes.
  lying[0] = 0x7F;  // header size larger than the data
  const Case cases[] = {
      {gray_spec(), testing::gray_icc(), "IccConvertedToSrgb(Gray)"},
      {gray_spec(), testing::srgb_icc(), "IccDropped(\"RGB profile on grayscale pixels\")"},
      {rgb_spec(), testing::gray_icc(), "IccDropped(\"gray profile on RGB pixels\")"},
      {rgb_spec(), lying, "IccDropped(\"not a valid ICC profile\")"},
  };
  // A mismatched or broken profile is dropped under both policies, and gray pixels with a gray
  // profile are converted even under Keep, since the output is RGB and the gray profile would no
  // longer describe it.
  for (const IccPolicy policy : {IccPolicy::Keep, IccPolicy::ConvertToSrgb}) {
    // Copied so that the profile can be set on the spec; the table itself is const.
    for (Case c : cases) {
      c.spec.icc = c.icc;
      auto image = decode_still(make_jpeg(c.spec), options(policy));
      ASSERT_TRUE(image) << c.note;
      EXPECT_EQ(note_texts(*image), std::vector<std::string>{c.note});
      EXPECT_EQ(image->channels, 3u);
      EXPECT_FALSE(image->icc);
    }
  }
}

TEST(DecodeJpeg, IccSizeLimit) {
  JpegSpec spec = rgb_spec();
  // One byte over the limit refuses the whole image. At exactly the limit the profile is examined,
  // found invalid because it is all zeros, and dropped with a note while the image still decodes.
  spec.icc = Bytes(kMaxIccBytes + 1, 0);
  auto refused = decode_still(make_jpeg(spec), options());
  ASSERT_FALSE(refused);
  EXPECT_EQ(codec_error_text(refused.error()),
            "unsupported: ICC profile of 4194305 bytes (more than 4194304)");
  spec.icc.pop_back();
  auto accepted = decode_still(make_jpeg(spec), options());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(note_texts(*accepted),
            std::vector<std::string>{"IccDropped(\"not a valid ICC profile\")"});
}

TEST(DecodeJpeg, CmykAndYcck) {
  for (const J_COLOR_SPACE space : {JCS_CMYK, JCS_YCCK}) {
    JpegSpec spec = cmyk_spec(space);
    auto plain = decode_still(make_jpeg(spec), options());
    ASSERT_TRUE(plain);
    EXPECT_EQ(note_texts(*plain), std::vector<std::string>{"CmykWithoutProfile"});
    ASSERT_EQ(plain->channels, 3u);
    // Left half cyan ink, right half black.
    EXPECT_LT(plain->pixels[0], 40);
    EXPECT_GT(plain->pixels[1], 215);
    EXPECT_GT(plain->pixels[2], 215);
    // Last pixel of the first row, column 15 of 16, three bytes per pixel, well away from the
    // color edge in the middle.
    const size_t right = 15 * 3;
    EXPECT_LT(plain->pixels[right] + plain->pixels[right + 1] + plain->pixels[right + 2], 60);

    spec.icc = testing::cmyk_icc();
    auto profiled = decode_still(make_jpeg(spec), options());
    ASSERT_TRUE(profiled);
    EXPECT_EQ(note_texts(*profiled), std::vector<std::string>{"IccConvertedToSrgb(Cmyk)"});
    EXPECT_FALSE(profiled->icc);
    EXPECT_EQ(profiled->channels, 3u);
    // The conversion without a profile has to land close to what a real CMYK profile gives.
    EXPECT_GE(psnr(profiled->pixels, plain->pixels), 25);

    Bytes broken = testing::cmyk_icc();
    // The tag count follows the 128-byte header, so the header stays intact and parsing fails
    // later, at the tag table. The reason text is then compared by its prefix alone, as rfind with
    // position 0 tests for a match at the start.
    broken[128] = broken[129] = broken[130] = broken[131] = 0xFF;  // tag count
    spec.icc = broken;
    auto unparsed = decode_still(make_jpeg(spec), options());
    ASSERT_TRUE(unparsed);
    ASSERT_EQ(unparsed->notes.size(), 2u);
    EXPECT_EQ(note_text(unparsed->notes[0]).rfind("IccDropped(\"decode failed: ICC profile: ", 0),
              0u)
        << note_text(unparsed->notes[0]);
    EXPECT_EQ(note_text(unparsed->notes[1]), "CmykWithoutProfile");
    // After an unusable profile the result must equal decoding without one, byte for byte.
    EXPECT_EQ(unparsed->pixels, plain->pixels);

    spec.icc = testing::srgb_icc();
    auto wrong = decode_still(make_jpeg(spec), options());
    ASSERT_TRUE(wrong);
    EXPECT_EQ(note_texts(*wrong),
              (std::vector<std::string>{"IccDropped(\"profile does not describe CMYK\")",
                                        "CmykWithoutProfile"}));
  }
}

TEST(DecodeJpeg, TruncatedAndCorruptedAreDecodeErrors) {
  JpegSpec spec;
  spec.width = spec.height = 64;
  spec.samples.resize(64 * 64 * 3);
  // A busy pattern compresses poorly, which leaves plenty of pixel data to cut into.
  for (size_t i = 0; i < spec.samples.size(); ++i) spec.samples[i] = uint8_t(i * 7 % 251);
  const Bytes jpeg = make_jpeg(spec);
  // Three bytes still carry the JPEG signature, so the input reaches the JPEG decoder and fails
  // there. Removing the last two bytes takes away the end marker, which libjpeg reports as a mere
  // warning; it must fail all the same.
  for (size_t cut : {size_t{3}, size_t{100}, jpeg.size() / 2, jpeg.size() - 2}) {
    auto image = decode_still(Bytes(jpeg.begin(), jpeg.begin() + cut), options());
    ASSERT_FALSE(image) << cut;
    EXPECT_EQ(image.error().kind, CodecErrorKind::Decode) << cut;
    EXPECT_EQ(image.error().text.rfind("JPEG: ", 0), 0u) << image.error().text;
  }
  // A start marker followed directly by the end marker: valid markers, but no image between them.
  auto tables_only = decode_still(Bytes{0xFF, 0xD8, 0xFF, 0xD9}, options());
  ASSERT_FALSE(tables_only);
  EXPECT_EQ(tables_only.error(), CodecError::decode("JPEG: no header"));
}

TEST(ScanJpegMarkers, AdobeAndFrameHeader) {
  const Bytes cmyk = make_jpeg(cmyk_spec(JCS_YCCK));
  const JpegMarkers markers = scan_jpeg_markers(cmyk);
  EXPECT_TRUE(markers.adobe);
  EXPECT_FALSE(markers.gain_map);
  EXPECT_EQ(markers.sampling_factors.size(), 4u);
  // The input stops in the middle of a marker; the scan must end quietly with nothing found.
  const JpegMarkers none = scan_jpeg_markers(Bytes{0xFF, 0xD8, 0xFF});
  EXPECT_TRUE(none.sampling_factors.empty());
}

TEST(DecodeStill, Routing) {
  EXPECT_EQ(decode_still({}, options()).error(), CodecError::empty_input());
  EXPECT_EQ(decode_still(testing::text_bytes("GIF89a....."), options()).error(),
            CodecError::unsupported("GIF is not a still image input"));
  // Four bytes are too few to be recognized as GIF, so the general message is expected rather than
  // the GIF one.
  EXPECT_EQ(decode_still(testing::text_bytes("GIF8"), options()).error(),
            CodecError::unsupported("unknown input format"));
  EXPECT_EQ(decode_still(testing::text_bytes("BM...."), options()).error(),
            CodecError::unsupported("unknown input format"));
}

}  // namespace
}  // namespace tess

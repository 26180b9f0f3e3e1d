/*
 * Exercises the PNG path through decode_still, from whole files of a test suite to single chunks
 * spliced into a tiny generated image. Results are checked largely by the texts of notes and
 * errors, so their wording and order are part of what is fixed here. Cases that could allocate
 * gigabytes run in a forked child with a capped address space, which hands its outcome back
 * through a pipe.
 */
#include "codec/png.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "codec/decode.h"
#include "codec/test_images.h"

namespace tess {
namespace {

using testing::iccp_chunk;
using testing::make_png;
using testing::png_chunk;
using testing::with_chunks;

std::vector<std::string> note_texts(const DecodedImage& image) {
  std::vector<std::string> texts;
  for (const Note& note : image.notes) texts.push_back(note_text(note));
  return texts;
}

DecodeOptions options(bool keep_16bit = false, IccPolicy icc = IccPolicy::Keep) {
  DecodeOptions o;
  o.keep_16bit = keep_16bit;
  o.icc = icc;
  return o;
}

Bytes rgb_png(uint32_t width = 4, uint32_t height = 2) {
  return make_png(width, height, PNG_COLOR_TYPE_RGB, 8,
                  testing::pattern(width, height, 3, {200, 10, 10}, {10, 200, 10}));
}

Bytes be32(uint32_t value) {
  Bytes out;
  testing::put_be32(out, value);
  return out;
}

TEST(PngSuite, ValidFilesDecodeAndCorruptOnesAreRefused) {
  const std::filesystem::path dir = std::filesystem::path(TESSALINE_THIRD_PARTY) / "pngsuite/png";
  ASSERT_TRUE(std::filesystem::is_directory(dir));
  int valid = 0, corrupt = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".png") continue;
    const Bytes bytes = testing::read_file(entry.path());
    const std::string name = entry.path().filename();
    for (bool keep : {false, true}) {
      auto image = decode_still(bytes, options(keep));
      // A leading x marks a file that must fail. The continue skips only to the next depth
      // setting, so both are tried and the file is still counted once below.
      if (name[0] == 'x') {
        EXPECT_FALSE(image) << name;
        continue;
      }
      ASSERT_TRUE(image) << name << ": " << codec_error_text(image.error());
      EXPECT_TRUE(image->channels == 3 || image->channels == 4) << name;
      EXPECT_EQ(image->pixels.size(),
                image->width * image->height * image->channels * (image->depth / 8))
          << name;
      if (!keep) {
        EXPECT_EQ(image->depth, 8) << name;
      }
    }
    ++(name[0] == 'x' ? corrupt : valid);
  }
  // Without these counts a directory holding no PNG files would pass, since the loop would have
  // checked nothing.
  EXPECT_GT(valid, 150);
  EXPECT_EQ(corrupt, 14);
}

// The child's address space may grow by this much: past it an allocation fails.
constexpr uint64_t kChildHeadroom = uint64_t{1} << 30;

// Decodes in a child process whose address space may grow by kChildHeadroom
// and reports the error text and how far the child's peak resident size
// rose, so that a huge allocation shows and cannot take the machine.
struct IsolatedDecode {
  bool decoded = false;
  std::string error;
  long peak_rise_kb = 0;
};

// The child sends back text such as "512 decoded": the rise in KB, a space and the outcome. If the
// pipe fails or the child ends before reporting, the result keeps its defaults with an empty
// error, so a caller comparing the error text fails instead of passing.
IsolatedDecode decode_isolated(const Bytes& bytes, const DecodeOptions& decode_options) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    // The first field of statm is the total virtual size in pages. The cap is relative to it
    // because the child inherits the parent's mappings, which might already exceed a fixed cap.
    const rlim_t cap = pages * uint64_t(sysconf(_SC_PAGESIZE)) + kChildHeadroom;
    const rlimit limit{cap, cap};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    // On Linux ru_maxrss is a high-water mark in KB, so the difference counts only growth past the
    // peak reached before decoding.
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    auto image = decode_still(bytes, decode_options);
    getrusage(RUSAGE_SELF, &after);
    std::string report = std::to_string(after.ru_maxrss - before.ru_maxrss) + " " +
                         (image ? "decoded" : codec_error_text(image.error()));
    if (write(fds[1], report.data(), report.size()) < 0) _exit(2);
    // _exit skips the exit handlers and stdio buffers inherited from the test process, and keeps
    // the child from going on to run the remaining tests.
    _exit(0);
  }
  // The parent's copy of the write end must be closed first: read reports end of file only once no
  // process holds it open, so the loop below would otherwise wait forever.
  close(fds[1]);
  std::string report;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  close(fds[0]);
  int status = 0;
  // Reaping comes after the pipe is drained, so a child with a long report cannot block on a full
  // pipe while the parent waits for it.
  waitpid(pid, &status, 0);
  IsolatedDecode result;
  const size_t space = report.find(' ');
  if (space == std::string::npos) return result;
  result.peak_rise_kb = std::stol(report.substr(0, space));
  result.error = report.substr(space + 1);
  result.decoded = result.error == "decoded";
  return result;
}

// pCAL, sCAL and sPLT chunks that declare up to 2 GiB in a 4 KB file: the
// decoder used to allocate and clear the declared length before finding the
// data missing.
TEST(DecodePng, ChunkDeclaringHugeLengthFailsWithoutAllocatingIt) {
  const std::filesystem::path dir = std::filesystem::path(TESSALINE_TESTDATA) / "testdata/chunk_bombs";
  int files = 0;
  struct Size {
    const char* name;
    uint64_t declared;
  };
  for (const char* kind : {"pCAL", "sCAL", "sPLT"}) {
    for (const Size size : {Size{"2g", 0x7fffffff}, Size{"300m", 300 << 20}}) {
      const std::string name = std::string(kind) + "-" + size.name + ".png";
      const Bytes bytes = testing::read_file(dir / name);
      ASSERT_FALSE(bytes.empty()) << name;
      ++files;
      // The limits fall on both sides of the declared sizes. An eighth of 314572800 is 39321600,
      // so 50000000 pixels are within the limit and 4000000 are past it; an eighth of 2147483647
      // is 268435455, so only UINT64_MAX is within.
      for (uint64_t max_pixels : {uint64_t{50'000'000}, uint64_t{4'000'000}, UINT64_MAX}) {
        DecodeOptions o = options();
        o.max_pixels = max_pixels;
        const IsolatedDecode result = decode_isolated(bytes, o);
        EXPECT_FALSE(result.decoded) << name;
        // Past the memory limit of 8 bytes a pixel the chunk fails at once;
        // within it the chunk is skipped and the data found missing.
        const bool over_limit = max_pixels < size.declared / 8;
        EXPECT_EQ(result.error, over_limit ? "decode failed: PNG: " + std::string(kind) +
                                                 ": chunk data is too large"
                                           : "decode failed: PNG: unexpected end of data")
            << name << " at max_pixels " << max_pixels;
        // 32 MiB is far below the smaller declared length of 300 MiB, so allocating and clearing
        // either length would show.
        EXPECT_LT(result.peak_rise_kb, 32 * 1024) << name << " at max_pixels " << max_pixels;
      }
    }
  }
  EXPECT_EQ(files, 6);
}

// A header that declares more than max_pixels is refused before libpng reads
// it: libpng used to allocate and clear a row of the declared width first
// (512 MiB for 67108864 16-bit RGBA pixels, 16 GiB for 2147483647).
TEST(DecodePng, ADeclaredSizePastMaxPixelsIsRefusedBeforeARowIsAllocated) {
  struct Case {
    uint32_t width, height;
    uint8_t depth, color_type;
  };
  // The cases pass the limit in different ways: one very wide row, a product near 2^62 that still
  // fits in 64 bits, two moderate sides that multiply to 65536000, and a row one pixel too long.
  const Case cases[] = {
      {67108864, 1, 16, PNG_COLOR_TYPE_RGB_ALPHA},
      {2147483647, 2147483647, 16, PNG_COLOR_TYPE_RGB_ALPHA},
      {65536, 1000, 8, PNG_COLOR_TYPE_RGB},
      {50'000'001, 1, 8, PNG_COLOR_TYPE_GRAY},
  };
  for (const Case& c : cases) {
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    const Bytes png = testing::png_header_only(c.width, c.height, c.depth, c.color_type);
    const IsolatedDecode result = decode_isolated(png, options(true));
    EXPECT_EQ(result.error, "image too large (" + size + "): exceeds max_pixels 50000000") << size;
    EXPECT_LT(result.peak_rise_kb, 32 * 1024) << size;
  }
}

TEST(DecodePng, SixteenBitKeptForAvifReducedForWebp) {
  // PNG stores 16-bit samples high byte first, so each pixel is 0x1234, 0xABCD, 0x0001. The kept
  // samples are expected low byte first, after png_set_swap, and the reduced ones as 0x12, 0xAB
  // and 0x00.
  Bytes samples;
  for (int i = 0; i < 4; ++i) samples.insert(samples.end(), {0x12, 0x34, 0xAB, 0xCD, 0x00, 0x01});
  const Bytes png = make_png(2, 2, PNG_COLOR_TYPE_RGB, 16, samples);
  auto kept = decode_still(png, options(true));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->depth, 16);
  EXPECT_EQ(kept->channels, 3u);
  EXPECT_EQ((Bytes(kept->pixels.begin(), kept->pixels.begin() + 6)),
            (Bytes{0x34, 0x12, 0xCD, 0xAB, 0x01, 0x00}));
  EXPECT_TRUE(kept->notes.empty());
  auto reduced = decode_still(png, options(false));
  ASSERT_TRUE(reduced);
  EXPECT_EQ(reduced->depth, 8);
  EXPECT_EQ((Bytes(reduced->pixels.begin(), reduced->pixels.begin() + 3)),
            (Bytes{0x12, 0xAB, 0x00}));
  EXPECT_EQ(note_texts(*reduced), std::vector<std::string>{"DepthReduced"});
}

TEST(DecodePng, PaletteWithTransparencyGivesRgbaUnlessOpaque) {
  // Index 0 is opaque red and index 1 is blue with alpha 128, so the first row, 0 1, must give the
  // eight bytes checked below.
  const std::vector<png_color> palette = {{255, 0, 0}, {0, 0, 255}};
  const Bytes rows = {0, 1, 1, 0};
  auto translucent = decode_still(
      make_png(2, 2, PNG_COLOR_TYPE_PALETTE, 8, rows, palette, {255, 128}), options());
  ASSERT_TRUE(translucent);
  EXPECT_EQ(translucent->channels, 4u);
  EXPECT_EQ((Bytes(translucent->pixels.begin(), translucent->pixels.begin() + 8)),
            (Bytes{255, 0, 0, 255, 0, 0, 255, 128}));
  // The file still carries transparency, but with both alphas at 255 the channel tells nothing and
  // the result must drop to RGB.
  auto opaque = decode_still(
      make_png(2, 2, PNG_COLOR_TYPE_PALETTE, 8, rows, palette, {255, 255}), options());
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->channels, 3u);
}

TEST(DecodePng, RefusalsAndLimits) {
  DecodeOptions small = options();
  small.max_pixels = 7;
  auto too_large = decode_still(rgb_png(4, 2), small);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(codec_error_text(too_large.error()), "image too large (4x2): exceeds max_pixels 7");
  small.max_pixels = 8;
  EXPECT_TRUE(decode_still(rgb_png(4, 2), small));

  const Bytes actl = png_chunk("acTL", {0, 0, 0, 1, 0, 0, 0, 0});
  auto animated = decode_still(with_chunks(rgb_png(), {actl}), options());
  ASSERT_FALSE(animated);
  EXPECT_EQ(animated.error(), CodecError::unsupported("animated PNG (APNG)"));

  // Zeros deflate to a small chunk, yet the profile is judged by its inflated size. The memory
  // limit at the default max_pixels is far higher, so this refusal comes from the size test, not
  // the inflate bound.
  const Bytes big(kMaxIccBytes + 1, 0);
  auto big_icc = decode_still(with_chunks(rgb_png(), {iccp_chunk(big)}), options());
  ASSERT_FALSE(big_icc);
  EXPECT_EQ(codec_error_text(big_icc.error()),
            "unsupported: ICC profile of 4194305 bytes (more than 4194304)");
  // A profile of exactly the limit passes the size test (and is then dropped as invalid).
  auto limit_icc =
      decode_still(with_chunks(rgb_png(), {iccp_chunk(Bytes(kMaxIccBytes, 0))}), options());
  ASSERT_TRUE(limit_icc);
  EXPECT_EQ(note_texts(*limit_icc),
            std::vector<std::string>{"IccDropped(\"not a valid ICC profile\")"});
}

// The iCCP profile is inflated within the decoder's memory limit, 8 bytes a
// pixel of max_pixels and never less than kDecoderMemoryFloor: a stream past
// it fails the decoding, never arrives cut; one within it is judged by its size.
TEST(DecodePng, IccProfileInflatesWithinTheMemoryLimit) {
  struct Case {
    uint64_t max_pixels, limit;
  };
  const Bytes srgb = testing::srgb_icc();
  // At 8 bytes a pixel, 1 and 1000 pixels would allow only 8 and 8000 bytes, so the floor applies;
  // 2000000 * 8 = 16000000 lies above it.
  for (const Case c : {Case{1, kDecoderMemoryFloor}, Case{1000, kDecoderMemoryFloor},
                       Case{2'000'000, 16'000'000}}) {
    DecodeOptions small = options();
    small.max_pixels = c.max_pixels;
    const Bytes png = rgb_png(1, 1);
    auto within = decode_still(with_chunks(png, {iccp_chunk(srgb)}), small);
    ASSERT_TRUE(within) << codec_error_text(within.error());
    EXPECT_EQ(note_texts(*within), std::vector<std::string>{"IccKept"});
    auto largest = decode_still(with_chunks(png, {iccp_chunk(Bytes(kMaxIccBytes, 0))}), small);
    ASSERT_TRUE(largest) << codec_error_text(largest.error());
    // A profile of c.limit bytes inflates in full and is then unsupported for its size. One byte
    // more crosses the bound and is a decode error, which tells the two checks apart.
    auto exact = decode_still(with_chunks(png, {iccp_chunk(Bytes(c.limit, 0))}), small);
    ASSERT_FALSE(exact);
    EXPECT_EQ(exact.error(), CodecError::unsupported("ICC profile of " + std::to_string(c.limit) +
                                                     " bytes (more than 4194304)"));
    auto over = decode_still(with_chunks(png, {iccp_chunk(Bytes(c.limit + 1, 0))}), small);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), CodecError::decode("PNG: iCCP profile exceeds the memory limit of " +
                                               std::to_string(c.limit) + " bytes"));
  }
}

TEST(DecodePng, TruncatedAndCorruptedAreDecodeErrors) {
  const Bytes png = rgb_png(64, 64);
  // The cuts fall one byte past the signature, in the chunk header after IHDR (which ends at 8 +
  // 25 = 33), in the middle, and one byte ahead of the 12-byte IEND, clipping the CRC before it.
  for (size_t cut : {size_t{9}, size_t{40}, png.size() / 2, png.size() - 13}) {
    auto image = decode_still(Bytes(png.begin(), png.begin() + cut), options());
    ASSERT_FALSE(image) << cut;
    EXPECT_EQ(image.error().kind, CodecErrorKind::Decode) << cut;
    EXPECT_EQ(image.error().text.rfind("PNG: ", 0), 0u) << image.error().text;
  }
  Bytes flipped = png;
  flipped[flipped.size() / 2] ^= 0xFF;
  auto corrupt = decode_still(flipped, options());
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().kind, CodecErrorKind::Decode);
}

TEST(DecodePng, MetadataNotesAndOrientation) {
  // The length is passed because the text holds NULs, where a view built from the pointer alone
  // would end. has_xmp_keyword needs the NUL right after the 17-character keyword.
  Bytes xmp = testing::text_bytes(std::string_view("XML:com.adobe.xmp\0\0\0\0\0<x/>", 27));
  const Bytes app1 = testing::exif_orientation(6);
  const Bytes exif(app1.begin() + 6, app1.end());  // eXIf holds no "Exif" prefix
  auto image = decode_still(
      with_chunks(rgb_png(4, 2), {png_chunk("eXIf", exif), png_chunk("iTXt", xmp)}), options());
  ASSERT_TRUE(image);
  EXPECT_EQ(note_texts(*image),
            (std::vector<std::string>{"ExifDropped", "XmpDropped", "OrientationApplied(6)"}));
  // Orientation 6 is a quarter turn, so the 4x2 image comes out as 2x4.
  EXPECT_EQ(image->width, 2u);
  EXPECT_EQ(image->height, 4u);
}

TEST(DecodePng, GammaAndChromaticities) {
  // These are x and y times 100000 for white, red, green and blue, so 31270 means 0.3127.
  const Bytes srgb_chrm = [] {
    Bytes out;
    for (uint32_t v : {31270u, 32900u, 64000u, 33000u, 30000u, 60000u, 15000u, 6000u}) {
      testing::put_be32(out, v);
    }
    return out;
  }();
  struct Case {
    std::vector<Bytes> chunks;
    std::vector<std::string> notes;
    bool pixels_change;
  };
  // gAMA 45455 is about 1 / 2.2, and 100000 is 1.0. A gamma of 1.0 alone is noted but leaves the
  // pixels as they are; with cHRM it is applied. An sRGB chunk has gAMA passed over without a
  // note, and a gamma of 0 changes nothing.
  const Case cases[] = {
      {{png_chunk("gAMA", be32(45455))}, {}, false},
      {{png_chunk("gAMA", be32(100000))}, {"PngGammaIgnored(1.0)"}, false},
      {{png_chunk("gAMA", be32(100000)), png_chunk("cHRM", srgb_chrm)},
       {"PngColorChunksApplied"},
       true},
      {{png_chunk("sRGB", {0}), png_chunk("gAMA", be32(100000))}, {}, false},
      {{png_chunk("gAMA", be32(0))}, {}, false},
  };
  const Bytes plain = rgb_png();
  const auto reference = decode_still(plain, options());
  ASSERT_TRUE(reference);
  for (const Case& c : cases) {
    auto image = decode_still(with_chunks(plain, c.chunks), options());
    ASSERT_TRUE(image);
    EXPECT_EQ(note_texts(*image), c.notes);
    EXPECT_EQ(image->pixels != reference->pixels, c.pixels_change);
  }
}

TEST(DecodePng, Cicp) {
  const Bytes plain = rgb_png();
  // This profile is added in each case of the table to show precedence: where cICP needs no
  // profile, as for 1/13, image->icc must stay empty, and a refused cICP must not fall back to
  // iCCP.
  const Bytes iccp = iccp_chunk(testing::display_p3_icc());
  struct Case {
    Bytes cicp;
    std::string error;  // empty: decodes
    std::vector<std::string> notes;
    bool embeds;
  };
  const Case cases[] = {
      {{1, 13, 0, 1}, "", {}, false},
      {{9, 16, 0, 1}, "unsupported: PNG: HDR transfer function (cICP transfer 16)", {}, false},
      {{9, 18, 0, 1}, "unsupported: PNG: HDR transfer function (cICP transfer 18)", {}, false},
      {{1, 13, 1, 1}, "unsupported: PNG: cICP matrix coefficients 1 (PNG must be RGB)", {}, false},
      {{1, 13, 0, 0}, "unsupported: PNG: cICP narrow range", {}, false},
      {{2, 13, 0, 1}, "unsupported: PNG: cICP 2/13", {}, false},
      {{12, 13, 0, 1}, "", {"CicpToIcc", "IccKept"}, true},
  };
  for (const Case& c : cases) {
    auto image = decode_still(with_chunks(plain, {png_chunk("cICP", c.cicp), iccp}), options());
    if (!c.error.empty()) {
      ASSERT_FALSE(image);
      EXPECT_EQ(codec_error_text(image.error()), c.error);
      continue;
    }
    ASSERT_TRUE(image) << codec_error_text(image.error());
    EXPECT_EQ(note_texts(*image), c.notes);
    EXPECT_EQ(image->icc.has_value(), c.embeds);
  }
  // With no iCCP in the file, the profile converted here can only be the one made from cICP.
  auto converted = decode_still(with_chunks(plain, {png_chunk("cICP", {12, 13, 0, 1})}),
                                options(false, IccPolicy::ConvertToSrgb));
  ASSERT_TRUE(converted);
  EXPECT_EQ(note_texts(*converted),
            (std::vector<std::string>{"CicpToIcc", "IccConvertedToSrgb(Rgb)"}));
  EXPECT_FALSE(converted->icc);
}

TEST(DecodePng, IccProfileKeptOrConverted) {
  const Bytes p3 = testing::display_p3_icc();
  const Bytes png = with_chunks(rgb_png(), {iccp_chunk(p3)});
  auto kept = decode_still(png, options());
  ASSERT_TRUE(kept);
  EXPECT_EQ(note_texts(*kept), std::vector<std::string>{"IccKept"});
  ASSERT_TRUE(kept->icc);
  EXPECT_EQ(*kept->icc, p3);
  auto converted = decode_still(png, options(false, IccPolicy::ConvertToSrgb));
  ASSERT_TRUE(converted);
  EXPECT_EQ(note_texts(*converted), std::vector<std::string>{"IccConvertedToSrgb(Rgb)"});
  EXPECT_FALSE(converted->icc);
  EXPECT_NE(converted->pixels, kept->pixels);

  // Four pixels of one 16-bit sample take 8 bytes. The gray profile is converted even under Keep,
  // which makes the image RGB but leaves its depth at 16.
  const Bytes gray = make_png(2, 2, PNG_COLOR_TYPE_GRAY, 16, Bytes(8, 0x80));
  auto gray_image = decode_still(with_chunks(gray, {iccp_chunk(testing::gray_icc())}),
                                 options(true));
  ASSERT_TRUE(gray_image);
  EXPECT_EQ(note_texts(*gray_image), std::vector<std::string>{"IccConvertedToSrgb(Gray)"});
  EXPECT_EQ(gray_image->channels, 3u);
  EXPECT_EQ(gray_image->depth, 16);
}

}  // namespace
}  // namespace tess

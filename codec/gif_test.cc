/*
 * Builds small GIFs in memory, converts them and inspects the WebP output. Pixels, durations and
 * header fields are read back through libwebp, while the webpmux tool gives a second reading of
 * the container and extracts the ICC profile. Most tests use a 4x4 screen and a four-colour
 * palette, so expected pixels can be worked out by hand. The later tests cover the limits, broken
 * frames and files cut at successive lengths.
 */
#include "codec/gif.h"

#include <gtest/gtest.h>
#include <webp/demux.h>

#include <string>

#include "codec/test_support.h"

namespace tess {
namespace {

using testing::build_gif;
using testing::four_colors;
using testing::GifFrame;
using testing::GifSpec;
using testing::read_file;
using testing::run_command;
using testing::solid_frame;
using testing::TempDir;
using testing::write_file;

// High enough that the pixel limit does not interfere with tests aimed at something else.
constexpr uint64_t kManyPixels = 50'000'000;

// A 4x4 screen with the four-colour palette and the given frames.
GifSpec small_gif(std::vector<GifFrame> frames, std::optional<int> loop = std::nullopt) {
  GifSpec spec;
  spec.width = spec.height = 4;
  spec.global = four_colors();
  spec.loop = loop;
  spec.frames = std::move(frames);
  return spec;
}

CodecResult<Bytes> convert(const GifSpec& spec, uint64_t max_pixels = kManyPixels,
                           uint32_t max_frames = 10000) {
  return gif_to_webp(build_gif(spec), max_pixels, max_frames, true);
}

// What a test needs from a WebP file. It keeps its defaults when the file cannot be parsed, so
// size checks on rgba fail instead of reading bad data.
struct Animation {
  bool animated = false;
  uint32_t frames = 0;
  uint32_t loop = 0;
  uint32_t background = 0;
  std::vector<int> durations;
  std::vector<std::vector<uint8_t>> rgba;  // each frame fully composed
};

// Reads the file twice: the demuxer gives the container fields and stored durations, and the
// animation decoder gives the composed pixels. Both borrow the caller's bytes, so webp must stay
// alive throughout.
Animation read_animation(const Bytes& webp) {
  Animation out;
  WebPData data{webp.data(), webp.size()};
  WebPDemuxer* demux = WebPDemux(&data);
  if (demux == nullptr) return out;
  out.animated = WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS) & ANIMATION_FLAG;
  out.frames = WebPDemuxGetI(demux, WEBP_FF_FRAME_COUNT);
  out.loop = WebPDemuxGetI(demux, WEBP_FF_LOOP_COUNT);
  out.background = WebPDemuxGetI(demux, WEBP_FF_BACKGROUND_COLOR);
  WebPIterator iter;
  // The demuxer numbers frames from 1; asking for frame 0 would return the last one.
  if (WebPDemuxGetFrame(demux, 1, &iter)) {
    do out.durations.push_back(iter.duration);
    while (WebPDemuxNextFrame(&iter));
    WebPDemuxReleaseIterator(&iter);
  }
  WebPDemuxDelete(demux);
  WebPAnimDecoderOptions options;
  WebPAnimDecoderOptionsInit(&options);
  options.color_mode = MODE_RGBA;
  WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
  if (decoder == nullptr) return out;
  WebPAnimInfo info;
  WebPAnimDecoderGetInfo(decoder, &info);
  while (WebPAnimDecoderHasMoreFrames(decoder)) {
    uint8_t* frame = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder, &frame, &timestamp)) break;
    // The decoder owns this buffer and reuses it for the next frame, so the pixels are copied out.
    out.rgba.emplace_back(frame, frame + size_t(info.canvas_width) * info.canvas_height * 4);
  }
  WebPAnimDecoderDelete(decoder);
  return out;
}

// Alpha of pixel (x, y) of a 4-pixel-wide RGBA frame, and its red.
uint8_t alpha_at(const std::vector<uint8_t>& rgba, int x, int y) { return rgba[(y * 4 + x) * 4 + 3]; }
// Four bytes per pixel in rows of 4: pixel (1, 0) has its red at byte 4 and pixel (0, 1) at byte
// 16.
uint8_t red_at(const std::vector<uint8_t>& rgba, int x, int y) { return rgba[(y * 4 + x) * 4]; }

TEST(GifToWebp, KeepsFramesDurationsAndLoopCount) {
  // The last arguments are delays in hundredths of a second. The missing delay of 0 becomes 100
  // ms, while 2 and 50 become 20 and 500 ms.
  auto webp = convert(small_gif({solid_frame(0, 0, 4, 4, 0, 0), solid_frame(0, 0, 4, 4, 1, 2),
                                 solid_frame(0, 0, 4, 4, 2, 50)},
                                3));
  ASSERT_TRUE(webp) << webp.error().text;
  const Animation anim = read_animation(*webp);
  EXPECT_TRUE(anim.animated);
  EXPECT_EQ(anim.durations, (std::vector<int>{100, 20, 500}));
  TempDir dir;
  write_file(dir.file("a.webp"), *webp);
  const std::string info = run_command("webpmux -info " + dir.file("a.webp")).output;
  EXPECT_NE(info.find("Number of frames: 3"), std::string::npos) << info;
  // Three repeats after the first play make four plays in all.
  EXPECT_NE(info.find("Loop Count : 4"), std::string::npos) << info;
  ASSERT_EQ(anim.rgba.size(), 3u);
  // Palette index 0 has full red and index 1 has none, so the red byte alone tells the two frames
  // apart.
  EXPECT_EQ(red_at(anim.rgba[0], 0, 0), 255);
  EXPECT_EQ(red_at(anim.rgba[1], 0, 0), 0);
}

TEST(GifToWebp, WritesThePlayCountOfTheLoopSetting) {
  struct Case {
    std::optional<int> repeat;
    uint32_t loop;
  };
  // No setting plays once, 0 loops forever, and 65535 would become 65536 but is held at the 16-bit
  // maximum. Two different frames are used because the loop count is not set for a single one.
  for (const Case& c : {Case{std::nullopt, 1}, Case{0, 0}, Case{3, 4}, Case{65535, 65535}}) {
    auto webp = convert(small_gif({solid_frame(0, 0, 4, 4, 0), solid_frame(0, 0, 4, 4, 1)}, c.repeat));
    ASSERT_TRUE(webp);
    EXPECT_EQ(read_animation(*webp).loop, c.loop) << c.repeat.value_or(-1);
  }
}

TEST(GifToWebp, SingleAndIdenticalFramesConvert) {
  TempDir dir;
  for (size_t count : {1u, 3u}) {
    // Repeating one frame gives the encoder nothing new to store, so the test asks only for a
    // valid file with some decoded frame and does not fix the frame count.
    std::vector<GifFrame> frames(count, solid_frame(0, 0, 4, 4, 1));
    auto webp = convert(small_gif(frames, 2));
    ASSERT_TRUE(webp) << webp.error().text;
    write_file(dir.file("s.webp"), *webp);
    EXPECT_EQ(run_command("webpmux -info " + dir.file("s.webp")).status, 0);
    EXPECT_FALSE(read_animation(*webp).rgba.empty());
  }
}

TEST(GifToWebp, BackgroundIsTransparentWhenItsIndexIsTheFirstFramesTransparentOne) {
  GifSpec spec = small_gif({solid_frame(0, 0, 4, 4, 0), solid_frame(0, 0, 4, 4, 1)});
  spec.background = 2;
  // Index 2 is opaque blue in the palette, written here as ARGB.
  EXPECT_EQ(read_animation(convert(spec).value()).background, 0xFF0000FFu);
  // The same index now means transparent in the first frame, which takes precedence over its
  // palette colour.
  spec.frames[0].transparent = 2;
  EXPECT_EQ(read_animation(convert(spec).value()).background, 0u);
}

TEST(GifToWebp, DisposalRestoresToTransparentOrToThePrevious) {
  // Frame 1 paints everything red; frame 2 paints a green 2x2 corner.
  GifFrame first = solid_frame(0, 0, 4, 4, 0);
  GifFrame corner = solid_frame(0, 0, 2, 2, 1);
  GifFrame dot = solid_frame(3, 3, 1, 1, 2);
  first.disposal = 2;  // restore to background: transparent
  Animation cleared = read_animation(convert(small_gif({first, corner, dot})).value());
  ASSERT_EQ(cleared.rgba.size(), 3u);
  // The red frame was cleared before the corner was drawn, so a pixel outside the corner is
  // transparent and one inside it is opaque.
  EXPECT_EQ(alpha_at(cleared.rgba[1], 3, 3), 0);
  EXPECT_EQ(alpha_at(cleared.rgba[1], 0, 0), 255);

  first.disposal = 0;
  corner.disposal = 3;  // restore to previous: red again under the corner
  Animation restored = read_animation(convert(small_gif({first, corner, dot})).value());
  ASSERT_EQ(restored.rgba.size(), 3u);
  // The check is on the third frame because disposal shows only in the frame that follows. The dot
  // at (3, 3) does not touch the pixel being read.
  EXPECT_EQ(red_at(restored.rgba[2], 0, 0), 255);
  EXPECT_EQ(alpha_at(restored.rgba[2], 0, 0), 255);
}

TEST(GifToWebp, TransparentIndicesKeepTheCanvas) {
  GifFrame first = solid_frame(0, 0, 4, 4, 0);
  GifFrame holes = solid_frame(0, 0, 4, 4, 1);
  // Only the first pixel is a hole, so it should keep the red of the frame below while its
  // neighbour takes the new colour.
  holes.indices[0] = 3;
  holes.transparent = 3;
  Animation anim = read_animation(convert(small_gif({first, holes})).value());
  ASSERT_EQ(anim.rgba.size(), 2u);
  EXPECT_EQ(red_at(anim.rgba[1], 0, 0), 255);
  EXPECT_EQ(red_at(anim.rgba[1], 1, 0), 0);
}

TEST(GifToWebp, CarriesTheIccProfile) {
  GifSpec spec = small_gif({solid_frame(0, 0, 4, 4, 0), solid_frame(0, 0, 4, 4, 1)});
  // A GIF sub-block holds at most 255 bytes, so 600 bytes need at least three and the test covers
  // joining them. The counting pattern would expose lost or reordered blocks.
  spec.icc.assign(600, 0);
  for (size_t i = 0; i < spec.icc.size(); ++i) spec.icc[i] = uint8_t(i);
  auto webp = convert(spec);
  ASSERT_TRUE(webp);
  TempDir dir;
  write_file(dir.file("i.webp"), *webp);
  ASSERT_EQ(run_command("webpmux -get icc " + dir.file("i.webp") + " -o " + dir.file("i.icc")).status, 0);
  EXPECT_EQ(read_file(dir.file("i.icc")), spec.icc);
}

TEST(GifToWebp, RefusesAnOversizedIccProfile) {
  GifSpec spec = small_gif({solid_frame(0, 0, 4, 4, 0)});
  // The excess is at most one full sub-block here; the next case goes several blocks past the
  // limit and must still report the whole length.
  spec.icc.assign(4194304 + 255, 1);
  auto webp = convert(spec);
  ASSERT_FALSE(webp);
  EXPECT_EQ(webp.error(),
            CodecError::unsupported("ICC profile of 4194559 bytes (more than 4194304)"));
  spec.icc.assign(4194304 + 1000, 1);
  EXPECT_EQ(convert(spec).error(),
            CodecError::unsupported("ICC profile of 4195304 bytes (more than 4194304)"));
  // Exactly the limit is accepted.
  spec.icc.resize(4194304);
  EXPECT_TRUE(convert(spec));
}

TEST(GifToWebp, EnforcesTheLimits) {
  GifSpec ten = small_gif({});
  ten.width = ten.height = 10;
  // 201 frames of 100 pixels make 20100, just over the 20000 allowed by a max_pixels of 1000. The
  // screen itself is well within that limit, so only the total can fail.
  for (int i = 0; i < 201; ++i) ten.frames.push_back(solid_frame(0, 0, 10, 10, uint8_t(i % 4)));
  struct Case {
    GifSpec spec;
    uint64_t max_pixels;
    uint32_t max_frames;
    CodecError error;
  };
  GifSpec three = small_gif(std::vector<GifFrame>(3, solid_frame(0, 0, 4, 4, 0)));
  // One pixel wider than WebP allows but small in area, so it passes the pixel limit and is
  // refused for its side length.
  GifSpec wide = small_gif({solid_frame(0, 0, 16384, 1, 0)});
  wide.width = 16384;
  wide.height = 1;
  const Case cases[] = {
      {three, kManyPixels, 2, CodecError::too_large("more than 2 frames", 4, 4)},
      {three, 15, 10000, CodecError::too_large("exceeds max_pixels 15", 4, 4)},
      {ten, 1000, 10000,
       CodecError::too_large("201 frames of 10x10 exceed 20000 pixels in all (20x max_pixels)",
                             10, 10)},
      {wide, kManyPixels, 10000,
       CodecError::too_large("WebP allows at most 16383 pixels per side", 16384, 1)},
  };
  for (const Case& c : cases) {
    auto webp = convert(c.spec, c.max_pixels, c.max_frames);
    ASSERT_FALSE(webp);
    EXPECT_EQ(webp.error(), c.error) << webp.error().text;
  }
  // The limits are inclusive: three frames pass a maximum of 3, and 200 frames use exactly 20000
  // pixels.
  EXPECT_TRUE(convert(three, kManyPixels, 3));
  ten.frames.pop_back();
  EXPECT_TRUE(convert(ten, 1000, 10000));
}

TEST(GifToWebp, RefusesBrokenFrames) {
  // Left offset 1 plus width 4 reaches column 5 of a 4-pixel screen.
  GifSpec outside = small_gif({solid_frame(1, 0, 4, 4, 0)});
  // giflib writes no frame without a palette: drop the global one afterwards.
  Bytes no_palette = build_gif(small_gif({solid_frame(0, 0, 4, 4, 0)}));
  // The low three bits of byte 10 hold n for a table of 2^(n+1) entries of 3 bytes. Four colours
  // have n = 1, so 3 << 2 gives 12 bytes.
  const size_t palette_bytes = 3u << ((no_palette[10] & 7) + 1);
  // Bit 7 announces the global table. It must be cleared along with removing the bytes, or the
  // parser would read frame data as colours.
  no_palette[10] &= 0x7F;
  // The table starts at offset 13, after the 6-byte signature and the 7-byte screen descriptor.
  no_palette.erase(no_palette.begin() + 13, no_palette.begin() + 13 + long(palette_bytes));
  struct Case {
    Bytes gif;
    std::string text;
  };
  const Case cases[] = {
      {build_gif(outside), "GIF: frame 4x4 at 1,0 is outside the 4x4 screen"},
      {no_palette, "GIF: frame without a color table"},
      {build_gif(small_gif({})), "GIF: no frames"},
  };
  for (const Case& c : cases) {
    auto webp = gif_to_webp(c.gif, kManyPixels, 10000, true);
    ASSERT_FALSE(webp);
    EXPECT_EQ(webp.error(), CodecError::decode(c.text));
  }
}

TEST(GifToWebp, TruncatedFilesGiveDecodeErrors) {
  std::vector<GifFrame> frames;
  for (int i = 0; i < 3; ++i) {
    GifFrame frame = solid_frame(0, 0, 4, 4, 0);
    // Shifting the pattern by one for each frame makes neighbouring frames differ in each pixel.
    for (size_t p = 0; p < frame.indices.size(); ++p) frame.indices[p] = uint8_t((p + i) % 4);
    frames.push_back(frame);
  }
  const Bytes whole = build_gif(small_gif(frames, 1));
  // Stops two bytes short of the whole file, because losing only the one-byte trailer still leaves
  // a complete stream.
  for (size_t length = 6; length + 1 < whole.size(); ++length) {
    auto webp = gif_to_webp(ByteView(whole.data(), length), kManyPixels, 10000, true);
    if (webp) continue;  // the stream may end cleanly after a whole frame
    EXPECT_EQ(webp.error().kind, CodecErrorKind::Decode) << length;
    EXPECT_EQ(webp.error().text.rfind("GIF: ", 0), 0u) << webp.error().text;
  }
  auto header_only = gif_to_webp(ByteView(whole.data(), 6), kManyPixels, 10000, true);
  ASSERT_FALSE(header_only);
  EXPECT_EQ(header_only.error().text.rfind("GIF: ", 0), 0u);
  // Cutting 8 bytes removes the trailer and reaches into the last frame's data, so the two earlier
  // whole frames must not be returned as a success.
  auto mid_frame = gif_to_webp(ByteView(whole.data(), whole.size() - 8), kManyPixels, 10000, true);
  ASSERT_FALSE(mid_frame);
  EXPECT_EQ(mid_frame.error(), CodecError::decode("GIF: truncated frame"));
}

}  // namespace
}  // namespace tess

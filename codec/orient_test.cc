/*
 * Checks the EXIF reader, the pixel mapping and the final decoding steps on tiny buffers whose
 * expected bytes can be worked out by hand. EXIF blocks are built byte by byte to reach the
 * reader's limits, and the finish_pixels tests fix the order of its steps and notes.
 */
#include "codec/orient.h"

#include <gtest/gtest.h>

#include "codec/test_images.h"

namespace tess {
namespace {

using testing::exif_orientation;

TEST(ReadExifOrientation, Cases) {
  // Big-endian header with the directory at offset 8. The length is given explicitly because the
  // literals contain NUL bytes.
  Bytes many = testing::text_bytes(std::string_view("MM\0\x2a\0\0\0\x08", 8));
  many.push_back(0x02);  // 513 entries
  many.push_back(0x01);
  for (int j = 0; j < 513; ++j) {
    // Every entry holds the value 6, but just the last one, at index 512, has the orientation tag
    // 0x0112. The reader stops after 512 entries, so the expected result is 1.
    const uint8_t tag = j == 512 ? 0x12 : 0x00;
    const uint8_t entry[12] = {0x01, tag, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0};
    many.insert(many.end(), std::begin(entry), std::end(entry));
  }
  // 8 header bytes, a 2-byte count and one 12-byte entry make 22; the block ends right after that
  // entry and must still be read.
  Bytes little = testing::text_bytes(std::string_view("II\x2a\0\x08\0\0\0\x01\0\x12\x01\x03\0"
                                                      "\x01\0\0\0\x03\0\0\0",
                                                      22));
  const Bytes exif8 = exif_orientation(8);
  Bytes truncated = exif_orientation(6);
  // Prefix, header, count and 9 bytes of the entry: the value starts at byte 8 of the entry and
  // needs two bytes, but one is left.
  truncated.resize(6 + 8 + 2 + 9);  // cut inside the value
  struct Case {
    Bytes exif;
    uint16_t orientation;
  };
  const Case cases[] = {
      {exif_orientation(6), 6},
      {Bytes(exif8.begin() + 6, exif8.end()), 8},
      {little, 3},
      {exif_orientation(6, 4), 1},
      {exif_orientation(0), 1},
      {exif_orientation(9), 1},
      {many, 1},
      {truncated, 1},
      {{}, 1},
      {testing::text_bytes("XX\0\x2a"), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(read_exif_orientation(c.exif), c.orientation);
}

// A 3x2 image whose pixels are numbered 1..6 row by row.
PixelBuffer numbered() {
  PixelBuffer buffer;
  buffer.samples = {1, 2, 3, 4, 5, 6};
  buffer.width = 3;
  buffer.height = 2;
  buffer.channels = 1;
  return buffer;
}

// Values 1 and 9 lie outside the range that moves pixels and must change nothing. For 8, the pixel
// numbered 1 goes to column 0 of row 2, index 4 in an output two pixels wide.
TEST(ApplyOrientation, EveryValue) {
  struct Case {
    uint16_t orientation;
    uint64_t width;
    PixelBytes samples;
  };
  // Source:  1 2 3
  //          4 5 6
  const Case cases[] = {
      {1, 3, {1, 2, 3, 4, 5, 6}}, {2, 3, {3, 2, 1, 6, 5, 4}}, {3, 3, {6, 5, 4, 3, 2, 1}},
      {4, 3, {4, 5, 6, 1, 2, 3}}, {5, 2, {1, 4, 2, 5, 3, 6}}, {6, 2, {4, 1, 5, 2, 6, 3}},
      {7, 2, {6, 3, 5, 2, 4, 1}}, {8, 2, {3, 6, 2, 5, 1, 4}}, {9, 3, {1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    PixelBuffer buffer = numbered();
    apply_orientation(buffer, c.orientation);
    EXPECT_EQ(buffer.width, c.width) << c.orientation;
    EXPECT_EQ(buffer.width * buffer.height, 6u);
    EXPECT_EQ(buffer.samples, c.samples) << c.orientation;
  }
}

TEST(FinishPixels, GrayExpandedThenReducedThenOriented) {
  PixelBuffer buffer;
  buffer.samples = {0x34, 0x12, 0x78, 0x56};  // two 16-bit gray pixels
  buffer.width = 2;
  buffer.height = 1;
  buffer.channels = 1;
  buffer.bytes_per_sample = 2;
  // The samples 0x1234 and 0x5678 keep their high bytes, each repeated for three channels, and
  // orientation 6 stacks the two pixels. The note passed in stays ahead of the added ones.
  DecodedImage image = finish_pixels(buffer, {Note::of(NoteKind::ExifDropped)}, std::nullopt, 6,
                                     false);
  EXPECT_EQ(image.width, 1u);
  EXPECT_EQ(image.height, 2u);
  EXPECT_EQ(image.channels, 3u);
  EXPECT_EQ(image.depth, 8);
  EXPECT_EQ(image.pixels, (PixelBytes{0x12, 0x12, 0x12, 0x56, 0x56, 0x56}));
  ASSERT_EQ(image.notes.size(), 3u);
  EXPECT_EQ(note_text(image.notes[1]), "DepthReduced");
  EXPECT_EQ(note_text(image.notes[2]), "OrientationApplied(6)");

  // The buffer was passed by value, so it is still unchanged here. Two pixels of three 2-byte
  // samples make 12 bytes.
  DecodedImage kept = finish_pixels(buffer, {}, std::nullopt, 1, true);
  EXPECT_EQ(kept.depth, 16);
  EXPECT_EQ(kept.pixels.size(), 12u);
  EXPECT_TRUE(kept.notes.empty());
}

TEST(FinishPixels, OpaqueAlphaIsRemoved) {
  PixelBuffer buffer;
  buffer.samples = {1, 2, 3, 255, 4, 5, 6, 255};
  buffer.width = 2;
  buffer.height = 1;
  buffer.channels = 4;
  DecodedImage opaque = finish_pixels(buffer, {}, std::nullopt, 1, false);
  EXPECT_EQ(opaque.channels, 3u);
  EXPECT_EQ(opaque.pixels, (PixelBytes{1, 2, 3, 4, 5, 6}));
  // One alpha value just below 255 is enough to keep the whole channel.
  buffer.samples[7] = 254;
  DecodedImage translucent = finish_pixels(buffer, {}, std::nullopt, 1, false);
  EXPECT_EQ(translucent.channels, 4u);
  EXPECT_EQ(translucent.pixels, buffer.samples);

  PixelBuffer wide;
  // One 16-bit RGBA pixel whose alpha is 0xFFFF; removing it must take away two bytes, not one.
  wide.samples = {0, 1, 0, 2, 0, 3, 0xFF, 0xFF};
  wide.width = 1;
  wide.height = 1;
  wide.channels = 4;
  wide.bytes_per_sample = 2;
  DecodedImage wide_image = finish_pixels(wide, {}, std::nullopt, 1, true);
  EXPECT_EQ(wide_image.channels, 3u);
  EXPECT_EQ(wide_image.pixels, (PixelBytes{0, 1, 0, 2, 0, 3}));
}

}  // namespace
}  // namespace tess

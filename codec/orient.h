// EXIF orientation and the last steps of still decoding: gray expansion,
// 16-bit reduction, rotation or flip to upright, and removal of an alpha
// channel that is fully opaque.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "codec/types.h"

namespace tess {

// Interleaved samples, row by row without gaps. 16-bit samples are stored
// least significant byte first.
struct PixelBuffer {
  PixelBytes samples;
  uint64_t width = 0;
  uint64_t height = 0;
  uint32_t channels = 0;          // 1 gray, 2 gray+alpha, 3 RGB, 4 RGBA
  uint32_t bytes_per_sample = 1;  // 1, or 2 for 16-bit samples
};

// The EXIF Orientation value (1..8) of an EXIF block, with or without its
// "Exif\0\0" prefix; 1 whenever it cannot be read.
uint16_t read_exif_orientation(ByteView exif);

// Rotates or flips the buffer so that an image of this EXIF orientation is
// upright; values other than 2..8 leave it unchanged.
void apply_orientation(PixelBuffer& buffer, uint16_t orientation);

// Gray and gray+alpha become RGB and RGBA; other buffers stay unchanged.
void expand_gray(PixelBuffer& buffer);

// Each 16-bit sample (least significant byte first) becomes its high byte.
PixelBytes reduce_to_8bit(ByteView samples16);

// The final DecodedImage: expands gray, reduces 16-bit samples unless
// keep_16bit (note DepthReduced), orients (note OrientationApplied) and
// drops an alpha channel that is opaque everywhere.
DecodedImage finish_pixels(PixelBuffer buffer, std::vector<Note> notes, std::optional<Bytes> icc,
                           uint16_t orientation, bool keep_16bit);

}  // namespace tess

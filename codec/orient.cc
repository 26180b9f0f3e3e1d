/*
 * Turns decoded samples into the final upright image and reads the EXIF value that says how to
 * turn them. finish_pixels runs the steps in a fixed order on one PixelBuffer: gray expansion,
 * reduction to 8 bits, orientation, then alpha removal. Each step must leave samples, dimensions,
 * channels and bytes_per_sample in agreement, because the next one computes its offsets from them
 * without checking.
 */
#include "codec/orient.h"

#include <cstring>

namespace tess {

namespace {

// Reads EXIF's integers in the byte order its TIFF header names.
struct TiffReader {
  ByteView data;
  bool little_endian;

  uint16_t u16(size_t at) const {
    return little_endian ? static_cast<uint16_t>(data[at] | data[at + 1] << 8)
                         : static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
  }
  uint32_t u32(size_t at) const {
    const uint32_t a = u16(at), b = u16(at + 2);
    return little_endian ? (b << 16 | a) : (a << 16 | b);
  }
};

constexpr uint16_t kOrientationTag = 274;
constexpr uint16_t kTypeShort = 3;
// Bounds the work on a hostile or damaged entry count; an orientation entry beyond it is not
// found.
constexpr size_t kMaxIfdEntries = 512;

}  // namespace

uint16_t read_exif_orientation(ByteView exif) {
  static constexpr uint8_t kExifPrefix[6] = {'E', 'x', 'i', 'f', 0, 0};
  // Offsets inside the block count from the TIFF header, so the prefix has to go first.
  if (exif.size() >= 6 && std::memcmp(exif.data(), kExifPrefix, 6) == 0) exif = exif.subspan(6);
  if (exif.size() < 2) return 1;
  const bool le = exif[0] == 'I' && exif[1] == 'I';
  const bool be = exif[0] == 'M' && exif[1] == 'M';
  if (!le && !be) return 1;
  const TiffReader tiff{exif, le};
  if (exif.size() < 8 || tiff.u16(2) != 42) return 1;
  // Held in 64 bits so that adding to an offset near 0xFFFFFFFF cannot wrap and slip past the size
  // checks.
  const uint64_t ifd = tiff.u32(4);
  if (exif.size() < ifd + 2) return 1;
  const size_t count = std::min<size_t>(tiff.u16(ifd), kMaxIfdEntries);
  for (size_t j = 0; j < count; ++j) {
    // After the two-byte count come 12-byte entries: tag at 0, type at 2, value count at 4, value
    // at 8. The first orientation entry decides the result, whether it is usable or not.
    const uint64_t entry = ifd + 2 + 12 * j;
    if (exif.size() < entry + 2) return 1;
    if (tiff.u16(entry) != kOrientationTag) continue;
    if (exif.size() < entry + 4 || tiff.u16(entry + 2) != kTypeShort ||
        exif.size() < entry + 10) {
      return 1;
    }
    const uint16_t value = tiff.u16(entry + 8);
    return value >= 1 && value <= 8 ? value : 1;
  }
  return 1;
}

void apply_orientation(PixelBuffer& buffer, uint16_t orientation) {
  // Also guards the switch below, which has no default: another value would send every pixel to
  // position 0.
  if (orientation < 2 || orientation > 8) return;
  const uint64_t w = buffer.width, h = buffer.height;
  const size_t bpp = size_t{buffer.channels} * buffer.bytes_per_sample;
  // Orientations 5 to 8 exchange rows and columns, so an output row is h pixels long.
  const bool swaps = orientation >= 5;
  const uint64_t out_w = swaps ? h : w;
  PixelBytes out(buffer.samples.size());  // every pixel is moved into it
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      uint64_t col = 0, row = 0;
      switch (orientation) {
        case 2: col = w - 1 - x; row = y; break;
        case 3: col = w - 1 - x; row = h - 1 - y; break;
        case 4: col = x; row = h - 1 - y; break;
        case 5: col = y; row = x; break;
        case 6: col = h - 1 - y; row = x; break;
        case 7: col = h - 1 - y; row = w - 1 - x; break;
        case 8: col = y; row = w - 1 - x; break;
      }
      // Copies pixel (x, y) to (col, row). For orientation 6 on a 3x2 image, the pixel at (0, 0)
      // goes to column 1 of row 0, which is output index 1.
      std::memcpy(&out[bpp * (col + out_w * row)], &buffer.samples[bpp * (x + w * y)], bpp);
    }
  }
  buffer.samples = std::move(out);
  if (swaps) std::swap(buffer.width, buffer.height);
}

void expand_gray(PixelBuffer& buffer) {
  if (buffer.channels != 1 && buffer.channels != 2) return;
  const size_t bps = buffer.bytes_per_sample;
  const size_t in_bpp = buffer.channels * bps;
  // One channel becomes three and two become four, as gray is tripled and alpha is carried over.
  const size_t out_channels = buffer.channels + 2;
  const size_t pixels = buffer.samples.size() / in_bpp;
  PixelBytes out(pixels * out_channels * bps);
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* src = &buffer.samples[i * in_bpp];
    uint8_t* dst = &out[i * out_channels * bps];
    for (int c = 0; c < 3; ++c) std::memcpy(dst + c * bps, src, bps);
    if (buffer.channels == 2) std::memcpy(dst + 3 * bps, src + bps, bps);
  }
  buffer.samples = std::move(out);
  buffer.channels = static_cast<uint32_t>(out_channels);
}

PixelBytes reduce_to_8bit(ByteView samples16) {
  PixelBytes out(samples16.size() / 2);
  // The high byte is the second of each pair: 0x1234 is stored as 34 12 and becomes 0x12. The low
  // byte is cut off, not rounded.
  for (size_t i = 0; i < out.size(); ++i) out[i] = samples16[2 * i + 1];
  return out;
}

namespace {

// Expects four channels. Both bytes of a 16-bit alpha must be 0xFF, so 0xFFFE counts as
// translucent.
bool alpha_is_opaque(const PixelBuffer& buffer) {
  const size_t bps = buffer.bytes_per_sample;
  const size_t bpp = 4 * bps;
  for (size_t at = 3 * bps; at < buffer.samples.size(); at += bpp) {
    for (size_t b = 0; b < bps; ++b) {
      if (buffer.samples[at + b] != 0xFF) return false;
    }
  }
  return true;
}

void drop_alpha(PixelBuffer& buffer) {
  const size_t bps = buffer.bytes_per_sample;
  const size_t pixels = buffer.samples.size() / (4 * bps);
  for (size_t i = 0; i < pixels; ++i) {
    // Packs in place from the front. Source and target can overlap, as with 8-bit pixel 1 moving
    // from bytes 4-6 to 3-5, hence memmove; the target never runs ahead of unread pixels.
    std::memmove(&buffer.samples[i * 3 * bps], &buffer.samples[i * 4 * bps], 3 * bps);
  }
  buffer.samples.resize(pixels * 3 * bps);
  buffer.samples.shrink_to_fit();
  buffer.channels = 3;
}

}  // namespace

DecodedImage finish_pixels(PixelBuffer buffer, std::vector<Note> notes, std::optional<Bytes> icc,
                           uint16_t orientation, bool keep_16bit) {
  expand_gray(buffer);
  if (!keep_16bit && buffer.bytes_per_sample == 2) {
    buffer.samples = reduce_to_8bit(buffer.samples);
    buffer.bytes_per_sample = 1;
    notes.push_back(Note::of(NoteKind::DepthReduced));
  }
  if (orientation >= 2 && orientation <= 8) {
    apply_orientation(buffer, orientation);
    notes.push_back(Note::orientation_applied(orientation));
  }
  // Runs after the reduction, so a 16-bit alpha of 0xFF00 counts as opaque once it has become
  // 0xFF. No note is recorded.
  if (buffer.channels == 4 && alpha_is_opaque(buffer)) drop_alpha(buffer);
  DecodedImage image;
  image.pixels = std::move(buffer.samples);
  image.notes = std::move(notes);
  image.icc = std::move(icc);
  image.width = buffer.width;
  image.height = buffer.height;
  image.channels = buffer.channels;
  image.depth = buffer.bytes_per_sample == 2 ? 16 : 8;
  return image;
}

}  // namespace tess

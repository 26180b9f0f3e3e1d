// A walk over a PNG's chunks for the metadata that the pixel decoder does not
// report faithfully: animation, cICP, iCCP (inflated within a bound), eXIf,
// XMP, gAMA, cHRM and sRGB. Chunks with a bad CRC are skipped.
#pragma once

#include <cstdint>
#include <optional>

#include "codec/color.h"
#include "codec/types.h"

namespace tess {

struct Cicp {
  uint8_t primaries = 0;
  uint8_t transfer = 0;
  uint8_t matrix = 0;
  bool full_range = false;
};

struct PngChunks {
  bool animated = false;         // an acTL chunk
  std::optional<Bytes> icc;      // the inflated iCCP profile, cut after kMaxIccBytes + 1
  uint64_t icc_length = 0;       // the profile's inflated length
  bool icc_over_limit = false;   // the iCCP stream inflates past the bound
  std::optional<Bytes> exif;     // eXIf
  bool xmp = false;              // iTXt "XML:com.adobe.xmp"
  std::optional<uint32_t> gama;  // gAMA × 100000
  std::optional<Chromaticities> chrm;
  bool srgb = false;
  std::optional<Cicp> cicp;
};

struct PngSize {
  uint64_t width = 0;
  uint64_t height = 0;
};

// The size an IHDR chunk right after the signature declares, as libpng
// requires it; none when the file does not begin so.
std::optional<PngSize> png_declared_size(ByteView png);

// Reads the chunks after the signature; the first chunk of each kind counts.
// inflate_bound caps the bytes inflated from iCCP; a profile past it sets
// icc_over_limit and is not kept.
PngChunks walk_png_chunks(ByteView png, uint64_t inflate_bound);

}  // namespace tess

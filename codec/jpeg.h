// JPEG stills: libjpeg-turbo decodes the pixels (its errors and the warnings
// that mean damaged pixels become decode failures); our own marker scan finds
// sampling factors, the Adobe segment and HDR gain maps.
#pragma once

#include <utility>
#include <vector>

#include "codec/types.h"

namespace tess {

struct JpegMarkers {
  std::vector<std::pair<uint8_t, uint8_t>> sampling_factors;  // (horizontal, vertical) per component
  bool adobe = false;                                         // an Adobe APP14 segment
  bool gain_map = false;                                      // an HDR gain map is announced
};

JpegMarkers scan_jpeg_markers(ByteView bytes);

// Decodes a JPEG (signature already tested) into a finished DecodedImage.
CodecResult<DecodedImage> decode_jpeg(ByteView bytes, const DecodeOptions& options);

}  // namespace tess

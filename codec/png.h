// PNG stills: libpng decodes the first frame's pixels under a memory limit of
// 8 bytes per allowed pixel; the metadata comes from our own chunk walk.
#pragma once

#include "codec/types.h"

namespace tess {

// Decodes a PNG (signature already tested) into a finished DecodedImage.
CodecResult<DecodedImage> decode_png(ByteView bytes, const DecodeOptions& options);

}  // namespace tess

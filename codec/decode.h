// Still decoding of JPEG and PNG originals into upright RGB or RGBA samples
// in the colour space the ICC policy calls for, within the pixel limits.
#pragma once

#include "codec/types.h"

namespace tess {

// Decodes a JPEG or PNG original; a GIF or unknown input is Unsupported.
CodecResult<DecodedImage> decode_still(ByteView bytes, const DecodeOptions& options);

}  // namespace tess

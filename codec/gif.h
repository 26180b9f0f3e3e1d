// GIF originals of any number of frames become lossless animated WebP: the
// frames are composed on a full-size canvas by the GIF disposal rules, with
// the loop count and an ICC profile carried over, within pixel and frame
// budgets.
#pragma once

#include <cstdint>

#include "codec/types.h"

namespace tess {

// The pixels of all frames together may reach this many times max_pixels.
inline constexpr uint64_t kGifFramePixelFactor = 20;

CodecResult<Bytes> gif_to_webp(ByteView bytes, uint64_t max_pixels, uint32_t max_frames,
                               bool threads);

}  // namespace tess

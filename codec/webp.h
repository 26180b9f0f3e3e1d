// WebP output: still images from decoded pixels, and the lossless animation
// encoder that GIF conversion drives. Everything goes through the C layer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "codec/types.h"

struct WebpAnimEncoder;

namespace tess {

// The largest width or height a WebP can have.
inline constexpr uint64_t kWebpMaxSide = 16383;

// Encodes an 8-bit RGB or RGBA image; quality (clamped to 0..100) applies to
// lossy output only. The image's ICC profile goes into an ICCP chunk. Its
// pixels are freed as soon as the encoder has taken them in.
CodecResult<Bytes> encode_webp(DecodedImage image, bool lossless, float quality, bool threads);

struct AnimEncoderDeleter {
  void operator()(WebpAnimEncoder* encoder) const;
};

// A lossless animation over a fixed-size ARGB canvas.
struct AnimEncoder {
  std::unique_ptr<WebpAnimEncoder, AnimEncoderDeleter> handle;
  uint64_t width = 0;
  uint64_t height = 0;
};

CodecResult<AnimEncoder> new_anim_encoder(uint64_t width, uint64_t height,
                                          uint32_t background_argb, bool threads);

// Adds the whole canvas (width x height ARGB values) as a frame starting at
// timestamp_ms.
CodecResult<void> add_anim_frame(AnimEncoder& encoder, std::span<const uint32_t> canvas,
                                 int timestamp_ms);

// Ends the animation at end_timestamp_ms and gives its bytes; the encoder is
// released in every case.
CodecResult<Bytes> finish_anim(AnimEncoder encoder, int end_timestamp_ms, bool set_loop,
                               int loop_count, const std::optional<Bytes>& icc);

}  // namespace tess

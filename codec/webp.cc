/*
 * Checks WebP encoding requests in C++ and hands them to the C layer, turning its failure flags
 * and error buffer into CodecResult values. A still image takes one call to encode_webp. An
 * animation starts with new_anim_encoder, takes its frames through add_anim_frame with the same
 * encoder, and ends in finish_anim, which consumes it. The size checks come before the casts to
 * int, so the C functions get dimensions that fit.
 */
#include "codec/webp.h"

#include <algorithm>
#include <string>

#include "codec/c/tess_codec.h"
#include "codec/c_layer.h"

namespace tess {

namespace {

CodecError side_limit(uint64_t width, uint64_t height) {
  return CodecError::too_large(
      "WebP allows at most " + std::to_string(kWebpMaxSide) + " pixels per side", width, height);
}

// The limit itself is allowed: 16383 passes and 16384 is refused.
bool exceeds_side_limit(uint64_t width, uint64_t height) {
  return width > kWebpMaxSide || height > kWebpMaxSide;
}

// The profile as a pointer and length for the C layer: null and 0 when absent
// or empty.
std::pair<const uint8_t*, size_t> icc_arguments(const std::optional<Bytes>& icc) {
  // The pointer borrows from the optional's own bytes, so the profile must stay alive and
  // unchanged until the C call has returned.
  if (!icc || icc->empty()) return {nullptr, 0};
  return {icc->data(), icc->size()};
}

}  // namespace

// unique_ptr runs this only for a handle that is not null, so a moved-from AnimEncoder frees
// nothing.
void AnimEncoderDeleter::operator()(WebpAnimEncoder* encoder) const { webp_anim_free(encoder); }

CodecResult<Bytes> encode_webp(DecodedImage image, bool lossless, float quality, bool threads) {
  if (exceeds_side_limit(image.width, image.height)) {
    return std::unexpected(side_limit(image.width, image.height));
  }
  if (image.depth != 8) {
    return std::unexpected(
        CodecError::unsupported("WebP takes 8-bit samples; decode with decode_still"));
  }
  // The C call gets a pointer and dimensions but no buffer length, so a short buffer has to be
  // caught here. A 4x3 RGB image must hold exactly 36 bytes. With both sides already limited, the
  // product of the sides cannot overflow 64 bits.
  if (image.pixels.size() != image.width * image.height * image.channels) {
    return std::unexpected(CodecError::encode("pixel buffer does not match the image size"));
  }
  // Lossless encoding gets a fixed 0, so the caller's quality cannot influence its output.
  const float used_quality = lossless ? 0.0f : std::clamp(quality, 0.0f, 100.0f);
  const auto [icc, icc_length] = icc_arguments(image.icc);
  CErrorBuffer error;
  uint8_t* out = nullptr;
  size_t out_length = 0;
  // Rows are passed as tightly packed, with a stride of width times channels. The release callback
  // gets image.pixels as its argument, so the pixels must not be read after this call; the profile
  // lives in image.icc, apart from them.
  if (!webp_encode_still(image.pixels.data(), static_cast<int>(image.width),
                         static_cast<int>(image.height),
                         static_cast<int>(image.width * image.channels),
                         static_cast<int>(image.channels), lossless ? 1 : 0, used_quality,
                         threads ? 1 : 0, icc, icc_length, free_imported_pixels, &image.pixels,
                         &out, &out_length, error.data(), error.size())) {
    return std::unexpected(c_layer_error(error));
  }
  return take_c_output(out, out_length);
}

CodecResult<AnimEncoder> new_anim_encoder(uint64_t width, uint64_t height,
                                          uint32_t background_argb, bool threads) {
  if (exceeds_side_limit(width, height)) return std::unexpected(side_limit(width, height));
  CErrorBuffer error;
  WebpAnimEncoder* handle =
      webp_anim_new(static_cast<int>(width), static_cast<int>(height), background_argb,
                    threads ? 1 : 0, error.data(), error.size());
  if (handle == nullptr) return std::unexpected(c_layer_error(error));
  AnimEncoder encoder;
  // From here the handle belongs to the AnimEncoder, and its deleter frees it on whatever path the
  // caller drops it.
  encoder.handle.reset(handle);
  encoder.width = width;
  encoder.height = height;
  return encoder;
}

CodecResult<void> add_anim_frame(AnimEncoder& encoder, std::span<const uint32_t> canvas,
                                 int timestamp_ms) {
  // Counts ARGB values, not bytes: a 4x4 animation needs 16. webp_anim_add is given no length, so
  // this is where a canvas of the wrong size is stopped.
  if (canvas.size() != encoder.width * encoder.height) {
    return std::unexpected(CodecError::encode("frame does not match the animation size"));
  }
  CErrorBuffer error;
  if (!webp_anim_add(encoder.handle.get(), canvas.data(), timestamp_ms, error.data(),
                     error.size())) {
    return std::unexpected(c_layer_error(error));
  }
  return {};
}

CodecResult<Bytes> finish_anim(AnimEncoder encoder, int end_timestamp_ms, bool set_loop,
                               int loop_count, const std::optional<Bytes>& icc) {
  const auto [icc_bytes, icc_length] = icc_arguments(icc);
  CErrorBuffer error;
  uint8_t* out = nullptr;
  size_t out_length = 0;
  // Without set_loop the count is passed as 0 and loop_count is ignored. The encoder came in by
  // value, so it is freed on return, after success and failure alike.
  if (!webp_anim_finish(encoder.handle.get(), end_timestamp_ms, set_loop ? 1 : 0,
                        set_loop ? loop_count : 0, icc_bytes, icc_length, &out, &out_length,
                        error.data(), error.size())) {
    return std::unexpected(c_layer_error(error));
  }
  return take_c_output(out, out_length);
}

}  // namespace tess

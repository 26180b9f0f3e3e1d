/*
 * Turns one original's bytes into a WebP or AVIF variant. Both entry points first refuse empty and
 * unknown input, then settle the GIF case, and send the rest through convert_still, which decodes,
 * calls on_decoded, encodes and joins the encoded bytes with the decoder's notes. Errors travel as
 * values, and a std::bad_alloc that reaches an entry point becomes an Encode error.
 */
#include "codec/codec.h"

#include "codec/avif.h"
#include "codec/decode.h"
#include "codec/gif.h"
#include "codec/webp.h"

namespace tess {

namespace {

// Only keep_16bit is not taken from the caller's options: the AVIF path passes true and the WebP
// path false.
DecodeOptions decode_options(const CodecOptions& options, bool keep_16bit) {
  DecodeOptions decode;
  decode.max_pixels = options.max_pixels;
  decode.max_frames = options.max_frames;
  decode.keep_16bit = keep_16bit;
  decode.icc = options.icc;
  return decode;
}

// Refuses what no entry point converts: empty and unknown input.
std::optional<CodecError> refuse_input(ByteView bytes) {
  // Emptiness is tested first so that zero bytes give the empty_input error and not "unknown input
  // format".
  if (bytes.empty()) return CodecError::empty_input();
  if (!sniff_format(bytes)) return CodecError::unsupported("unknown input format");
  return std::nullopt;
}

// Also false when sniff_format finds no format, since an empty optional never equals Gif.
bool is_gif(ByteView bytes) { return sniff_format(bytes) == InputFormat::Gif; }

// Decodes a still original and hands the decoded image to encode, which
// frees its pixels once the encoder has taken them in.
template <typename Encode>
CodecResult<EncodedVariant> convert_still(ByteView bytes, const DecodeOptions& options,
                                          const OnDecoded& on_decoded, Encode&& encode) {
  auto image = decode_still(bytes, options);
  if (!image) return std::unexpected(image.error());
  // The callback may free or overwrite what `bytes` views, so nothing below may read it. An empty
  // std::function would throw when called, hence the test. A failed decode returns before the
  // call.
  if (on_decoded) on_decoded();
  // The notes are taken out before the image is moved into encode, which consumes it.
  std::vector<Note> notes = std::move(image->notes);
  auto encoded = encode(std::move(*image));
  if (!encoded) return std::unexpected(encoded.error());
  return EncodedVariant{std::move(*encoded), std::move(notes)};
}

}  // namespace

CodecResult<EncodedVariant> encode_avif_file(ByteView bytes, AvifPreset preset, uint32_t quality,
                                             const CodecOptions& options,
                                             const OnDecoded& on_decoded) {
  try {
    if (auto refused = refuse_input(bytes)) return std::unexpected(*refused);
    if (is_gif(bytes)) {
      return std::unexpected(CodecError::unsupported("GIF cannot be converted to AVIF"));
    }
    return convert_still(bytes, decode_options(options, true), on_decoded,
                         [&](DecodedImage image) {
                           return encode_avif(std::move(image), preset, quality,
                                              options.avif_threads);
                         });
  } catch (const std::bad_alloc&) {
    // Covers the decode too: running out of memory there, if it arrives as an exception, is also
    // reported with kind Encode. Other exception types pass through to the caller.
    return std::unexpected(CodecError::encode("out of memory"));
  }
}

CodecResult<EncodedVariant> encode_webp_file(ByteView bytes, bool lossless, float quality,
                                             const CodecOptions& options,
                                             const OnDecoded& on_decoded) {
  try {
    if (auto refused = refuse_input(bytes)) return std::unexpected(*refused);
    if (is_gif(bytes)) {
      // A GIF bypasses convert_still: lossless, quality and on_decoded have no effect here, and
      // the notes stay empty.
      auto webp = guard_decoder("GIF", [&] {
        return gif_to_webp(bytes, options.max_pixels, options.max_frames,
                           options.encoder_threads);
      });
      if (!webp) return std::unexpected(webp.error());
      return EncodedVariant{std::move(*webp), {}};
    }
    return convert_still(bytes, decode_options(options, false), on_decoded,
                         [&](DecodedImage image) {
                           return encode_webp(std::move(image), lossless, quality,
                                              options.encoder_threads);
                         });
  } catch (const std::bad_alloc&) {
    return std::unexpected(CodecError::encode("out of memory"));
  }
}

}  // namespace tess

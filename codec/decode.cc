/*
 * Picks a decoder by the format sniffed from the bytes and passes the options through. Empty input
 * is refused before sniffing, and JPEG and PNG decoding both run inside guard_decoder.
 */
#include "codec/decode.h"

#include "codec/jpeg.h"
#include "codec/png.h"

namespace tess {

CodecResult<DecodedImage> decode_still(ByteView bytes, const DecodeOptions& options) {
  if (bytes.empty()) return std::unexpected(CodecError::empty_input());
  const std::optional<InputFormat> format = sniff_format(bytes);
  if (format == InputFormat::Jpeg) {
    return guard_decoder("JPEG", [&] { return decode_jpeg(bytes, options); });
  }
  if (format == InputFormat::Png) {
    return guard_decoder("PNG", [&] { return decode_png(bytes, options); });
  }
  if (format == InputFormat::Gif) {
    return std::unexpected(CodecError::unsupported("GIF is not a still image input"));
  }
  // Input with no recognised format matches none of the comparisons above and ends here.
  return std::unexpected(CodecError::unsupported("unknown input format"));
}

}  // namespace tess

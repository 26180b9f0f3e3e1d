// Fuzz target over the codec's entry points with the limits of a site (a few
// megapixels, 64 frames): no input may crash, leak, or fail with a text the
// codec does not define.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "codec/codec.h"

namespace {

using tess::CodecError;
using tess::CodecErrorKind;

// An empty prefix in the list would match every text, so known_error would then accept anything of
// that kind.
bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

// Holds the error texts the entry points may give, grouped by kind. A new or reworded text in the
// codec has to be entered here under its kind, or check aborts on the first input that produces
// it.
bool known_error(const CodecError& error) {
  const std::string_view text = error.text;
  switch (error.kind) {
    case CodecErrorKind::EmptyInput:
      return text.empty();
    case CodecErrorKind::Unsupported:
      return starts_with_any(text, {"GIF cannot be converted to AVIF", "unknown input format",
                                    "GIF is not a still image input", "animated PNG (APNG)",
                                    "ICC profile of ", "JPEG chroma sampling factors ", "PNG: ",
                                    "WebP takes 8-bit samples; decode with decode_still"});
    case CodecErrorKind::TooLarge:
      // Most limits are told by their prefix; the frame limit text starts with a number, so "
      // frames of " is searched for anywhere in it.
      return starts_with_any(text, {"exceeds max_pixels ", "buffer size overflow",
                                    "WebP allows at most 16383 pixels per side",
                                    "AVIF takes at most 65536 pixels a side", "more than "}) ||
             text.find(" frames of ") != std::string_view::npos;
    case CodecErrorKind::Decode:
      return starts_with_any(text, {"JPEG: ", "PNG: ", "GIF: ", "invalid dimensions ",
                                    "color transform: ", "ICC profile: ", "ICC encode: ",
                                    "unsupported channel count "}) ||
             text.ends_with(" decoder panicked") || text.ends_with(" decoder: out of memory");
    case CodecErrorKind::Encode:
      // Encode texts can come from the C layer's error buffer and so have no fixed list; only an
      // empty one counts as unexpected.
      return !text.empty();
  }
  // Reached only when kind holds a value that none of the cases name.
  return false;
}

// Success and known errors both pass. Anything else prints its text and aborts, which the fuzzer
// records as a crash together with the input.
void check(const tess::CodecResult<tess::EncodedVariant>& result) {
  if (result || known_error(result.error())) return;
  std::fprintf(stderr, "unexpected codec error: %s\n",
               tess::codec_error_text(result.error()).c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tess::CodecOptions options;
  options.max_pixels = 4'000'000;
  options.max_frames = 64;
  options.avif_threads = 1;
  options.encoder_threads = false;
  const tess::ByteView bytes(data, size);
  // The parity of the size picks the WebP mode, so the input needs no byte for options: 10 bytes
  // are encoded lossless, 11 bytes lossy.
  check(tess::encode_webp_file(bytes, size % 2 == 0, 50, options));
  check(tess::encode_avif_file(bytes, tess::AvifPreset::Fast, 30, options));
  return 0;
}

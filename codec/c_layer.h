// The calling side of the C layer (codec/c/tess_codec.h): its error buffer,
// its malloc output buffers, and their conversion into codec values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "codec/types.h"

namespace tess {

// The zero-filled 256-byte error buffer every C layer call takes.
struct CErrorBuffer {
  std::array<char, 256> text{};
  char* data() { return text.data(); }
  size_t size() const { return text.size(); }
};

// Encode with the buffer's text up to its first zero byte, invalid UTF-8
// replaced by U+FFFD.
CodecError c_layer_error(const CErrorBuffer& buffer);

// Copies a C layer output buffer into a byte vector and frees it with free,
// also when the copy cannot be allocated.
CodecResult<Bytes> take_c_output(uint8_t* buffer, size_t length);

// The still encoders' `imported` call: frees the pixel vector `context` points
// to, whose pixels the encoder holds in its own picture now.
extern "C" void free_imported_pixels(void* context);

}  // namespace tess

/*
 * Carries the C layer's results into C++: error text becomes a CodecError, and a malloc buffer
 * becomes Bytes.
 */
#include "codec/c_layer.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/utf8.h"

namespace tess {

CodecError c_layer_error(const CErrorBuffer& buffer) {
  const std::string_view text(buffer.text.data(), strnlen(buffer.text.data(), buffer.size()));
  return CodecError::encode(to_valid_utf8(text));
}

CodecResult<Bytes> take_c_output(uint8_t* buffer, size_t length) {
  // Frees the buffer on return, also when the copy below throws.
  std::unique_ptr<uint8_t, decltype(&std::free)> owned(buffer, &std::free);
  try {
    return Bytes(buffer, buffer + length);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CodecError::encode("out of memory"));
  }
}

extern "C" void free_imported_pixels(void* context) {
  // The temporary takes over the storage and frees it at once.
  PixelBytes().swap(*static_cast<PixelBytes*>(context));
}

}  // namespace tess

#include "codec/c_layer.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace tess {

namespace {

// Length of the valid UTF-8 sequence at text[0], or 0 when it is invalid.
size_t utf8_sequence_length(const unsigned char* text, size_t available) {
  const unsigned char lead = text[0];
  if (lead < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (available < length) return 0;
  if (text[1] < low || text[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (text[i] < 0x80 || text[i] > 0xBF) return 0;
  }
  return length;
}

}  // namespace

CodecError c_layer_error(const CErrorBuffer& buffer) {
  const auto* text = reinterpret_cast<const unsigned char*>(buffer.text.data());
  const size_t size = strnlen(buffer.text.data(), buffer.size());
  std::string out;
  for (size_t i = 0; i < size;) {
    const size_t length = utf8_sequence_length(text + i, size - i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(reinterpret_cast<const char*>(text + i), length);
      i += length;
    }
  }
  return CodecError::encode(std::move(out));
}

CodecResult<Bytes> take_c_output(uint8_t* buffer, size_t length) {
  std::unique_ptr<uint8_t, decltype(&std::free)> owned(buffer, &std::free);
  try {
    return Bytes(buffer, buffer + length);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CodecError::encode("out of memory"));
  }
}

}  // namespace tess

/*
 * Hands stdio a pointer and a length, so the text needs no terminating NUL.
 */
#include "core/stream_text.h"

namespace tess {

void write_text(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

void write_line(std::FILE* stream, std::string_view text) {
  write_text(stream, text);
  std::fputc('\n', stream);
}

}  // namespace tess

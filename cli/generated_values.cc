/*
 * Scans values byte by byte and refuses those that a generated text could not embed unchanged.
 * Both checks stop at the first offending byte; an empty text passes.
 */
#include "cli/generated_values.h"

#include "core/config/values.h"

namespace tess {
namespace {

// Bytes from 0x80 up belong to non-ASCII text and pass; "%" does not, so a percent-encoded path is
// refused.
bool is_url_safe(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
         std::string_view("-._~/").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::expected<void, std::string> refuse_control_characters(std::string_view what, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, 0xC2 would be negative and count as below 0x20; the cast prevents
    // that. So C2 85 is refused as a C1 control, while C2 A0 passes.
    unsigned char c = static_cast<unsigned char>(text[i]);
    // C1 controls are U+0080 to U+009F, encoded as 0xC2 0x80..0x9F.
    bool c1 = c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
              static_cast<unsigned char>(text[i + 1]) >= 0x80;
    if (c < 0x20 || c == 0x7f || c1) {
      return std::unexpected(std::string(what) + " " + quote_str(text) +
                             " holds a control character, which a generated text cannot carry safely");
    }
  }
  return {};
}

std::expected<void, std::string> refuse_url_syntax(std::string_view what, std::string_view text,
                                                   std::string_view server) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_url_safe(static_cast<unsigned char>(text[i]))) continue;
    // The refused byte is ASCII, since higher ones pass, so one byte is a whole character.
    return std::unexpected(std::string(what) + " " + quote_str(text) + " holds " +
                           quote_char(text.substr(i, 1)) + ", which has a meaning in " + std::string(server) +
                           " configuration: use only letters, digits and - . _ ~ in its names");
  }
  return {};
}

}  // namespace tess

/*
 * Turns arguments, paths and names into text for the program that will read it, such as systemd, a
 * POSIX shell or nginx. The two functions for unit files share quote_unit_word and differ only in
 * how "$" is written, while quote_sh_word follows the shell's own rules. All three return a word
 * accepted by is_plain_word unchanged. The functions share no state, so they can be called in any
 * order.
 */
#include "cli/system.h"

#include <cstdio>

#include "core/utf8.h"

namespace tess {
namespace {

// An empty word is not plain, since without quotes it would vanish from a command line. The ASCII
// ranges also make any byte of a multi-byte UTF-8 character force quoting.
bool is_plain_word(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("/._-:+=,@").find(static_cast<char>(c)) != std::string_view::npos;
    if (!plain) return false;
  }
  return true;
}

// A word of a unit's command line; `expands_variables` says whether systemd
// expands "$" in it (in the arguments, not in the executable path).
std::string quote_unit_word(std::string_view arg, bool expands_variables) {
  if (is_plain_word(arg)) return std::string(arg);
  std::string out = "\"";
  for (unsigned char c : arg) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += expands_variables ? "$$" : "$"; break;
      default:
        // A raw newline would end the unit's line and let the rest be read as a new setting, so it
        // becomes \x0a. Bytes from 0x80 up are copied, which keeps UTF-8 intact.
        if (c < 0x20 || c == 0x7f) {
          // Holds a backslash, "x", two hex digits and the terminating null: exactly 5 bytes.
          char escaped[5];
          std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string replace_byte_with_pair(std::string_view text, char byte, std::string_view pair) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == byte) {
      out += pair;
    } else {
      out += c;
    }
  }
  return out;
}

std::string quote_shell_arg(std::string_view arg) { return quote_unit_word(arg, true); }

std::string quote_unit_executable(std::string_view path) { return quote_unit_word(path, false); }

std::string quote_sh_word(std::string_view word) {
  if (is_plain_word(word)) return std::string(word);
  // Nothing can be escaped inside single quotes, so each one closes the string, adds an escaped
  // quote and opens it again.
  return "'" + replace_byte_with_pair(word, '\'', "'\\''") + "'";
}

std::string path_display(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

std::vector<std::string> variant_variable_names(const std::vector<VariantFormat>& formats,
                                                std::string_view prefix) {
  std::vector<std::string> names;
  for (VariantFormat format : formats) {
    // "$uri" and the variable after it stay literal here, for nginx to expand.
    names.push_back("/" + std::string(prefix) + "$uri$tessaline_" +
                    (format == VariantFormat::Webp ? "webp" : "avif"));
  }
  return names;
}

std::string pick_default_web_user(const PlatformDirs& dirs) {
  switch (dirs.platform) {
    case Platform::Windows: return "LocalService";
    case Platform::FreeBSD: return "www";
    default: return "www-data";
  }
}

}  // namespace tess

/*
 * Builds the error of a failed configuration read, adds to it on its way up and turns it into
 * text. The innermost reader creates it, callers may add a range and a key, and rendering comes
 * last, once the text is attached. The adding methods take an expiring error and return a
 * reference to the same object, so calls can be chained.
 */
#include "core/config/read_error.h"

#include <algorithm>

namespace tess {

ReadError&& ReadError::at(TextSpan where) && {
  // The first range wins, so the innermost and most exact one survives when outer callers offer a
  // wider one.
  if (!span) span = where;
  return std::move(*this);
}

ReadError&& ReadError::under(std::string key) && {
  // Keys arrive from the inside out: `file` and then `log` gives `log.file`.
  key_path.insert(key_path.begin(), std::move(key));
  return std::move(*this);
}

ReadError read_error(std::string message, std::optional<TextSpan> span) {
  ReadError error;
  error.message = std::move(message);
  error.span = span;
  return error;
}

std::string render_read_error(const ReadError& error) {
  if (!error.span || !error.text) {
    std::string out = error.message + "\n";
    if (!error.key_path.empty()) {
      std::string path;
      for (const std::string& key : error.key_path) {
        if (!path.empty()) path += '.';
        path += key;
      }
      out += "in `" + path + "`\n";
    }
    return out;
  }
  const std::string& text = *error.text;
  // An offset past the end is measured from the last byte; the excess is
  // added to the column.
  size_t start = error.span->begin;
  size_t excess = 0;
  // For the 4 bytes of `k = ` and offset 6, start becomes 3 and excess 3, which gives column 1 + 3
  // + 3 = 7.
  if (!text.empty() && start >= text.size()) {
    excess = start - (text.size() - 1);
    start = text.size() - 1;
  } else if (text.empty()) {
    excess = start;
    start = 0;
  }
  // The search begins before start, so an offset on a line feed belongs to the line it ends. With
  // no earlier line feed, npos + 1 wraps to 0.
  const size_t line_start = start == 0 ? 0 : text.rfind('\n', start - 1) + 1;
  const size_t line_number = 1 + std::count(text.begin(), text.begin() + line_start, '\n');
  size_t line_end = text.find('\n', line_start);
  if (line_end == std::string::npos) line_end = text.size();
  const std::string_view line = std::string_view(text).substr(line_start, line_end - line_start);
  // Columns count characters, not bytes.
  size_t column = 1 + excess;
  for (size_t i = line_start; i < start; ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte letter moves
    // the column by one.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  }
  const std::string number = std::to_string(line_number);
  const std::string gutter(number.size() + 1, ' ');
  // An end before the begin counts as an empty range; the plain subtraction would wrap to a huge
  // number.
  const size_t span_bytes = error.span->end > error.span->begin ? error.span->end - error.span->begin : 0;
  // `k = [` has 5 bytes, so column 5 leaves room for 1 caret even if the range runs on to the next
  // line.
  const size_t room = line.size() >= column - 1 ? line.size() - (column - 1) : 0;
  const size_t carets = std::max<size_t>(1, std::min(span_bytes, room));
  std::string out = "TOML parse error at line " + number + ", column " + std::to_string(column) + "\n";
  out += gutter + "|\n";
  out += number + " | " + std::string(line) + "\n";
  // The source line starts one blank after its bar, so it takes `column` blanks, not one fewer, to
  // put the first caret under its character.
  out += gutter + "|" + std::string(column, ' ') + std::string(carets, '^') + "\n";
  out += error.message + "\n";
  return out;
}

}  // namespace tess

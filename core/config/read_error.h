// The error of the configuration file reader: a message, the byte range it
// points at, the keys from the root down to where it arose, and the whole
// configuration text, rendered with line, column, the source line and carets.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/toml.h"

namespace tess {

// A byte range of the configuration text; `end` is exclusive.
using TextSpan = toml::Span;

struct ReadError {
  std::string message;
  std::optional<TextSpan> span;
  std::vector<std::string> key_path;  // outermost first
  std::shared_ptr<const std::string> text;

  // Gives the error `span` unless it has a range already.
  ReadError&& at(TextSpan where) &&;
  // Puts `key` in front of the key path.
  ReadError&& under(std::string key) &&;
};

ReadError read_error(std::string message, std::optional<TextSpan> span = std::nullopt);

// "TOML parse error at line L, column C", the gutter, the line, the carets and
// the message, each line ending in a line feed; without a range or text, the
// message and "in `a.b`" when the key path is not empty.
std::string render_read_error(const ReadError& error);

}  // namespace tess

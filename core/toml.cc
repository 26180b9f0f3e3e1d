#include "core/toml.h"

namespace tess::toml {

std::expected<Value, ParseError> parse(std::string_view text) {
  return std::unexpected(ParseError{"not implemented", Span{0, text.size()}});
}

}  // namespace tess::toml

/*
 * Fills placeholders by walking the text once from left to right, copying the stretches between
 * them.
 */
#include "cli/text_template.h"

namespace tess {

std::string fill_template(std::string_view text, TemplateValues values) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find('@', pos);
    if (open == std::string_view::npos) break;
    size_t close = text.find('@', open + 1);
    if (close == std::string_view::npos) break;
    std::string_view name = text.substr(open + 1, close - open - 1);
    const std::pair<std::string_view, std::string_view>* found = nullptr;
    for (const auto& value : values) {
      // The search goes on after a match, so the last of several equal names wins.
      if (value.first == name) found = &value;
    }
    if (found == nullptr) {
      out += text.substr(pos, close - pos);
      // Resumes at the closing "@", which may open the next placeholder: in "@host @a@", "host "
      // has no value, yet "@a@" is still found.
      pos = close;
      continue;
    }
    out += text.substr(pos, open - pos);
    out += found->second;
    pos = close + 1;
  }
  out += text.substr(pos);
  return out;
}

}  // namespace tess

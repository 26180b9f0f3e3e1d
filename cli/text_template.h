// Generated texts are written as templates in which "@name@" stands for a
// value, so that each text reads as the file it produces.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tess {

using TemplateValues = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// The template with each "@name@" replaced by its value, in one pass (an
// inserted value is never scanned again). A name without a value, or an "@"
// that begins no placeholder, is kept as written.
std::string fill_template(std::string_view text, TemplateValues values);

}  // namespace tess

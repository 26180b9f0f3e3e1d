// The built-in reference text of `llm`, written for automated agents that
// operate the program.
#pragma once

#include <string_view>

namespace tess {

// The text as printed, ending with its own line feed.
std::string_view llm_reference();

}  // namespace tess

// The items that the check command reports, one line each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tess {

enum class CheckLevel : uint8_t { Ok = 0, Warn = 1, Fail = 2 };

struct CheckItem {
  std::string text;
  std::optional<std::string> hint;
  CheckLevel level = CheckLevel::Ok;
};

}  // namespace tess

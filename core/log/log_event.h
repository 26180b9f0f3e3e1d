// One event of the event log: a dotted name, a level, ordered fields and an
// optional message that only text lines show.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config/enums.h"

namespace tess {

using LogValue = nlohmann::ordered_json;

struct LogEvent {
  std::string name;
  LogLevel level = LogLevel::Info;
  std::vector<std::pair<std::string, LogValue>> fields;  // keys may repeat; order is kept
  std::optional<std::string> message;

  // Appends a field; returns the event so that fields can be chained.
  LogEvent& with(std::string key, LogValue value) {
    fields.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  // The value of the first field with this key, or null when there is none.
  const LogValue* find(std::string_view key) const {
    for (const auto& [k, v] : fields) {
      if (k == key) return &v;
    }
    return nullptr;
  }
};

// "error", "warn", "info" or "debug".
std::string_view log_level_name(LogLevel level);

}  // namespace tess

// The two line formats of the event log (text for people, compact JSON for
// collectors) and the UTC timestamps they share with the state files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/config/enums.h"
#include "core/log/log_event.h"

namespace tess {

using WallTime = std::chrono::system_clock::time_point;

// "YYYY-MM-DDThh:mm:ssZ" in UTC, truncated to the second; times before the
// Unix epoch give the epoch.
std::string format_utc_timestamp(WallTime time);

// A field value as a text line shows it: plain text bare unless it is empty
// or holds "=", a space or a double quote; arrays joined by ","; anything
// else as compact JSON.
std::string log_value_text(const LogValue& value);

// One line, without a line terminator, in the given format. `form` is the
// program name written as the JSON key "form" when not empty.
std::string format_log_line(LogFormat format, std::string_view form, const LogEvent& event,
                            WallTime time);

// The path with "." and n appended to its last component (watch.log.2).
std::filesystem::path rotated_log_path(const std::filesystem::path& path, uint64_t n);

}  // namespace tess

// Value types held by the configuration: sizes, permission modes, durations
// and the inventory schedule.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace tess {

using Size = uint64_t;           // bytes; 0 switches a limit off
using FileMode = uint32_t;       // permission bits, 0 to 0777
using DurationValue = uint64_t;  // whole seconds

struct CronSchedule {
  std::string text;  // an @ shortcut or five fields joined by single blanks
  bool operator==(const CronSchedule&) const = default;
};
struct IntervalSchedule {
  uint64_t seconds = 0;  // at least 1
  bool operator==(const IntervalSchedule&) const = default;
};
using ScheduleSpec = std::variant<CronSchedule, IntervalSchedule>;

}  // namespace tess

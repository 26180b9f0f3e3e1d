// The number of processors this process may use: the CPU affinity mask,
// lowered by a cgroup CPU quota (v2 cpu.max, v1 cfs quota) where one is set.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tess {

// At least 1; 1 when nothing can be told.
uint32_t available_processors();

// The processors a cgroup v2 "cpu.max" text allows ("max 100000" gives none,
// "150000 100000" gives 2).
std::optional<uint32_t> quota_processors(std::string_view cpu_max);

}  // namespace tess

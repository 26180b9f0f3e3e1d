// The run loop's own state: the directories whose notifications are dropped,
// the changed paths waiting for their quiet time, the count of directories
// that could not be watched, and the inventory the loop has asked for.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "watch/path_hash.h"

namespace tess {

// A monotonic instant; the loop takes it from steady_clock, tests pass their own.
using Instant = std::chrono::steady_clock::time_point;

struct WatchLoop {
  // cache_dir, state_dir, and cache_dir's canonical form when it resolves.
  std::vector<std::filesystem::path> excluded;
  // Each changed path with the instant at which its latest change was handled.
  std::unordered_map<std::filesystem::path, Instant, PathHash> pending;
  uint64_t watch_failures = 0;  // directories that could not be watched
  // Those directories: each inventory watches the tree again, and a
  // directory that fails again is neither reported nor counted again; the
  // gone ones are dropped before it.
  PathSet unwatched;
  // The trigger of an inventory the loop asked for ("overflow" or "burst").
  std::optional<std::string> trigger;
  bool cache_present = false;  // whether cache_dir was a directory at the last look
};

}  // namespace tess

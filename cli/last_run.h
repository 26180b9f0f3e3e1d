// The summary of the last inventory, last-run.json in the state directory:
// written by the watcher after each inventory, read back by `status`
// whichever program of the family wrote it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/output.h"
#include "core/config/config.h"
#include "core/error.h"
#include "core/log/log_line.h"
#include "worker/inventory.h"

namespace tess {

// last-run.json in the state directory.
std::filesystem::path last_run_path(const Config& config);

// The summary object, keys in file order, finished at `finished`.
Json last_run_json(std::string_view program, std::string_view trigger, const RunStats& stats,
                   std::chrono::nanoseconds elapsed, WallTime finished);

// Replaces last-run.json atomically with the summary finished now; on failure
// the previous file stays and the error names the path.
Status write_last_run(const Config& config, std::string_view program, std::string_view trigger,
                      const RunStats& stats, std::chrono::nanoseconds elapsed);

// The JSON value held by last-run.json, whatever its type; none when the file
// is missing, unreadable or not one JSON value.
std::optional<Json> read_last_run(const Config& config);

}  // namespace tess

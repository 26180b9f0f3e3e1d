/*
 * Turns the counts of an inventory into a JSON file and reads that file back. Writer and reader
 * both get the path from last_run_path, so they stay in step. A failed write is returned as an
 * error, while a reader sees any trouble as an absent summary.
 */
#include "cli/last_run.h"

#include "core/files/atomic_write.h"
#include "core/files/directories.h"
#include "core/files/whole_file.h"

namespace tess {

std::filesystem::path last_run_path(const Config& config) { return config.state_dir / "last-run.json"; }

Json last_run_json(std::string_view program, std::string_view trigger, const RunStats& stats,
                   std::chrono::nanoseconds elapsed, WallTime finished) {
  Json object = Json::object();
  object["finished"] = format_utc_timestamp(finished);
  object["program"] = std::string(program);
  object["trigger"] = std::string(trigger);
  object["converted"] = stats.converted;
  object["fresh"] = stats.fresh;
  object["adopted"] = stats.adopted;
  object["rejected"] = stats.rejected;
  object["unsupported"] = stats.unsupported;
  object["failed"] = stats.failed;
  object["pruned"] = stats.pruned;
  object["bytes_before"] = stats.bytes_before;
  object["bytes_after"] = stats.bytes_after;
  object["incomplete"] = stats.incomplete;
  object["disk_low"] = stats.disk_low;
  // The number of errors is stored, not their texts.
  object["errors"] = uint64_t(stats.errors.size());
  // The cast truncates: 1999999999 ns gives 1999. A negative time becomes 0, since as uint64_t it
  // would wrap to a huge number.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  object["ms"] = uint64_t(ms < 0 ? 0 : ms);
  return object;
}

Status write_last_run(const Config& config, std::string_view program, std::string_view trigger,
                      const RunStats& stats, std::chrono::nanoseconds elapsed) {
  const std::string text =
      pretty_json(last_run_json(program, trigger, stats, elapsed, std::chrono::system_clock::now())) + "\n";
  WriteOptions options;
  options.dir_options = state_dir_options();
  options.bytes = text;
  return write_atomic(last_run_path(config), options);
}

std::optional<Json> read_last_run(const Config& config) {
  Result<std::optional<std::string>> text = read_file_text(last_run_path(config));
  // The read can fail, or succeed with an empty optional; both must be ruled out before the double
  // dereference.
  if (!text || !*text) return std::nullopt;
  return parse_json_text(**text);
}

}  // namespace tess

/*
 * Builds the errors that the other layers return and turns them into text, exit codes and watcher
 * decisions. The factories fill just the fields their kind uses and leave the others empty;
 * fmt_core_error later picks the fields by kind. A failing command passes its error through
 * describe_core_error and can hand the resulting message and code to report_command_error, which
 * prints them and gives the code back.
 */
#include "core/error.h"

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/stream_text.h"

namespace tess {

CoreError CoreError::configuration(std::string message) {
  return {ErrorKind::Configuration, std::move(message), {}, {}, {}};
}

CoreError CoreError::unsupported_file_system(std::string message) {
  return {ErrorKind::UnsupportedFileSystem, std::move(message), {}, {}, {}};
}

CoreError CoreError::record_database(std::string message) {
  return {ErrorKind::RecordDatabase, std::move(message), {}, {}, {}};
}

// Takes the error number as an argument, so callers must save errno before another call can change
// it.
CoreError CoreError::io(std::string path, int os_error) {
  return {ErrorKind::Io, os_error_text(os_error), std::move(path), {}, {}};
}

CoreError CoreError::io_message(std::string path, std::string message) {
  return {ErrorKind::Io, std::move(message), std::move(path), {}, {}};
}

CoreError CoreError::cache_base(std::string cache_dir, std::string message) {
  return {ErrorKind::CacheBase, std::move(message), std::move(cache_dir), {}, {}};
}

// The message stays empty: the text is composed from the three directories when it is displayed.
CoreError CoreError::state_mismatch(std::string state_dir, std::string recorded_cache,
                                    std::string configured_cache) {
  return {ErrorKind::StateMismatch, {}, std::move(state_dir), std::move(recorded_cache),
          std::move(configured_cache)};
}

CoreError CoreError::unknown_layout(std::string state_dir, std::string layout) {
  return {ErrorKind::UnknownLayout, {}, std::move(state_dir), std::move(layout), {}};
}

CoreError CoreError::locked(std::string lock_file, std::string holder) {
  return {ErrorKind::Locked, {}, std::move(lock_file), std::move(holder), {}};
}

std::string os_error_text(int os_error) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  const char* text = strerror_r(os_error, buffer, sizeof buffer);
  // For example, 2 gives "No such file or directory (os error 2)".
  return std::string(text) + " (os error " + std::to_string(os_error) + ")";
}

int exit_code_of(ErrorKind kind) {
  // Indexed by the numeric value of ErrorKind, so the order must follow the enum and a new kind
  // needs its entry here. Locked is 6 and gives 3; CacheBase is 7 and gives 1.
  static constexpr int kCodes[] = {2, 2, 1, 1, 2, 2, 3, 1};
  return kCodes[static_cast<int>(kind)];
}

bool ends_watcher(ErrorKind kind) {
  // Same indexing as kCodes: true for the values 0, 1, 4 and 5. Locked ends a command with its own
  // code but does not stop the watcher.
  static constexpr bool kEnds[] = {true, true, false, false, true, true, false, false};
  return kEnds[static_cast<int>(kind)];
}

std::string fmt_core_error(const CoreError& e) {
  switch (e.kind) {
    case ErrorKind::Configuration:
      return "configuration: " + e.message;
    case ErrorKind::UnsupportedFileSystem:
      return "unsupported file system: " + e.message;
    case ErrorKind::RecordDatabase:
      return "record database: " + e.message;
    case ErrorKind::Io:
    case ErrorKind::CacheBase:
      return e.path + ": " + e.message;
    case ErrorKind::StateMismatch:
      return "the state directory " + e.path + " belongs to the cache directory " + e.recorded +
             ", not " + e.configured + ": set cache_dir = \"" + e.recorded +
             "\", use the effective.toml of the package that made it, or choose another state_dir";
    case ErrorKind::UnknownLayout:
      return "the cache of " + e.path + " has layout " + e.recorded +
             ", which this package does not know (it knows " + std::to_string(kCacheLayout) +
             "); originals are served and nothing is converted: upgrade this package, or run "
             "`tessaline-batch reset` with a package that knows it";
    case ErrorKind::Locked:
      return "another tessaline-batch run or tessaline-watch is working on this site (" +
             e.recorded + "; " + e.path + ")";
  }
  // Reached just for a value outside the enumerators, since the switch returns for each of them.
  return e.message;
}

CommandFailure describe_core_error(const CoreError& error) {
  return {fmt_core_error(error), exit_code_of(error.kind)};
}

int report_command_error(bool json, int exit_code, const std::string& message) {
  write_line(stderr, "error: " + message);
  std::fflush(stderr);
  if (json) {
    // The ordered variant keeps insertion order, so "error" is written before "exit_code".
    nlohmann::ordered_json object;
    object["error"] = message;
    object["exit_code"] = exit_code;
    // Messages can contain paths that are not valid UTF-8. The replace handler substitutes such
    // bytes, where the default handler would throw.
    std::string line = object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    write_line(stdout, line);
    std::fflush(stdout);
  }
  return exit_code;
}

}  // namespace tess

// The one error type that crosses the layers. A CoreError's kind decides its
// display text, the exit code of a command that ends on it, and whether the
// watcher stops when an inventory ends on it. Paths are held as display text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace tess {

enum class ErrorKind : uint8_t {
  Configuration = 0,
  UnsupportedFileSystem = 1,
  RecordDatabase = 2,
  Io = 3,
  StateMismatch = 4,
  UnknownLayout = 5,
  Locked = 6,
  // The cache directory itself is refused or cannot be made: every path
  // below it would fail alike.
  CacheBase = 7,
};

// The cache layout this program writes and knows.
inline constexpr int kCacheLayout = 3;

struct CoreError {
  ErrorKind kind = ErrorKind::Configuration;
  // Configuration / UnsupportedFileSystem / RecordDatabase: the message.
  // Io, CacheBase: the text of the I/O error.
  std::string message;
  // Io: the path. CacheBase: the cache directory (or the directory on its
  // way that could not be made). StateMismatch, UnknownLayout: the state
  // directory.
  // Locked: the lock file.
  std::string path;
  // StateMismatch: the recorded cache directory. UnknownLayout: the layout.
  // Locked: the holder's description.
  std::string recorded;
  // StateMismatch: the configured cache directory.
  std::string configured;

  static CoreError configuration(std::string message);
  static CoreError unsupported_file_system(std::string message);
  static CoreError record_database(std::string message);
  // An I/O error from an operating-system error code (errno).
  static CoreError io(std::string path, int os_error);
  // An I/O error that carries its own message.
  static CoreError io_message(std::string path, std::string message);
  static CoreError cache_base(std::string cache_dir, std::string message);
  static CoreError state_mismatch(std::string state_dir, std::string recorded_cache,
                                  std::string configured_cache);
  static CoreError unknown_layout(std::string state_dir, std::string layout);
  static CoreError locked(std::string lock_file, std::string holder);
};

template <typename T>
using Result = std::expected<T, CoreError>;
using Status = std::expected<void, CoreError>;

// The platform's message for an OS error code, then " (os error N)".
std::string os_error_text(int os_error);

// Exit code of a command that ends on an error of this kind: 2,2,1,1,2,2,3,1.
int exit_code_of(ErrorKind kind);
// Whether the watcher stops when an inventory ends on an error of this kind.
bool ends_watcher(ErrorKind kind);

// The display text of the error.
std::string fmt_core_error(const CoreError& error);

// A failed command step, ready to be reported.
struct CommandFailure {
  std::string message;
  int exit_code = 1;
};

CommandFailure describe_core_error(const CoreError& error);

// Writes "error: MESSAGE" to stderr and, when json is set, the compact object
// {"error":…,"exit_code":…} to stdout; returns exit_code.
int report_command_error(bool json, int exit_code, const std::string& message);

}  // namespace tess

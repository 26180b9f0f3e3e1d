// External programs that the service installation runs (systemctl, sysrc,
// service, icacls): started by name through PATH, waited for, their standard
// streams inherited unless discarded or captured. Tests replace the runner
// with one that records the commands.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/platform.h"

namespace tess {

enum class ChildOutput : uint8_t {
  Inherit,   // the child writes to our standard output and error
  ToStderr,  // both go to our standard error (so that --json output stays one document)
  Discard,   // both go to the null device
  Capture,   // standard output discarded, standard error kept for the message
};

struct ExitStatus {
  bool signaled = false;
  int code = 0;  // the exit code, or the number of the signal that ended it
  bool success() const { return !signaled && code == 0; }
};

struct ChildResult {
  ExitStatus status;
  std::string error_output;  // with ChildOutput::Capture only
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs the program and waits for it. The error, when it cannot be started
  // or waited for, is "{program}: {system error}".
  virtual std::expected<ChildResult, std::string> run(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      ChildOutput output) = 0;
};

// The runner of the build platform. Its children start with an empty signal
// mask and the default action for SIGINT, SIGTERM and SIGPIPE, whatever the
// calling thread blocks or ignores.
CommandRunner& system_command_runner();

// "exit status: 1" or "signal: 15 (SIGTERM)"; on Windows "exit code: 1", in
// hexadecimal with "0x" when the top bit is set.
std::string describe_exit_status(const ExitStatus& status, Platform platform = kBuildPlatform);

// Runs the program, its output shown (Inherit or ToStderr); the error is the
// runner's, or "{program} {args} failed ({exit status})".
std::expected<void, std::string> run_command(CommandRunner& runner, const std::string& program,
                                             const std::vector<std::string>& args,
                                             ChildOutput output = ChildOutput::Inherit,
                                             Platform platform = kBuildPlatform);

}  // namespace tess

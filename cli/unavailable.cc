/*
 * Reports that a command is missing from this build, with exit code 1 either returned to the
 * caller or used to end the process.
 */
#include "cli/unavailable.h"

#include <cstdio>
#include <cstdlib>

#include "core/stream_text.h"

namespace tess {

std::string unavailable_message(const std::string& command) {
  return command + " is not available in this build";
}

int report_unavailable(const OutputMode& mode, const std::string& command) {
  return report_error(mode, 1, unavailable_message(command));
}

void exit_unavailable(const std::string& command) {
  // Flushed first, so that earlier output comes before the error.
  std::fflush(stdout);
  write_line(stderr, "error: " + unavailable_message(command));
  std::exit(1);
}

}  // namespace tess

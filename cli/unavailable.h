// The answer of a command whose subsystem this build does not include yet.
#pragma once

#include <string>

#include "cli/output.h"

namespace tess {

// "{command} is not available in this build".
std::string unavailable_message(const std::string& command);

// Reports the command as unavailable; gives exit code 1.
int report_unavailable(const OutputMode& mode, const std::string& command);

// The body of a generator that cannot fail and is not in this build: reports
// the command as unavailable on stderr and ends the process with exit code 1.
[[noreturn]] void exit_unavailable(const std::string& command);

}  // namespace tess

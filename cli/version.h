// The `version` command: the program, the core and cache layout it uses, the
// encoder libraries it is linked with, and the target it was built for.
#pragma once

#include <string>

#include "cli/output.h"

namespace tess {

inline constexpr const char* kCoreVersion = "1.0.1";

// "x86_64-linux" and the like: processor architecture and operating system.
std::string build_target();

// The object that `version --json` prints.
Json version_json(bool is_watch, const std::string& version);

// Prints the version object under json, else three lines unless quiet; 0.
int print_version(const OutputMode& mode, bool is_watch, const std::string& version);

}  // namespace tess

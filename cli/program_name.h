// The name of the watcher's executable, which its run records and log lines
// carry, and the name it is registered under as a service.
#pragma once

namespace tess {

inline constexpr const char* kProgramName = "tessaline-watch";
// The name the watcher is registered under as a service.
inline constexpr const char* kServiceName = kProgramName;

}  // namespace tess

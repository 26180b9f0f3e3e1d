// The number of inotify watches a process holds, counted from the fdinfo of
// its inotify descriptors.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace tess::test {

// `pid` is a process id, or "self".
inline size_t inotify_watches(const std::string& pid = "self") {
  namespace fs = std::filesystem;
  const fs::path proc = fs::path("/proc") / pid;
  size_t count = 0;
  std::error_code error;
  for (fs::directory_iterator it(proc / "fd", error), end; !error && it != end; it.increment(error)) {
    std::error_code unreadable;
    if (fs::read_symlink(it->path(), unreadable) != "anon_inode:inotify") continue;
    std::ifstream info(proc / "fdinfo" / it->path().filename());
    for (std::string line; std::getline(info, line);) count += line.starts_with("inotify wd:");
  }
  return count;
}

}  // namespace tess::test

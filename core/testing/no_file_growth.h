// A child process in which no file may grow: for tests of what a failed
// write leaves behind, without filling a disk.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace tess::test {

// Runs `body` in a forked child in which every write to a file fails
// (RLIMIT_FSIZE 0, SIGXFSZ ignored) and gives the exit code `body` returned,
// or -1 when the child did not exit normally. The child ends with _exit, so
// nothing of the test framework runs in it.
inline int run_without_file_growth(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    const rlimit none{0, 0};
    ::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &none) != 0) ::_exit(125);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace tess::test

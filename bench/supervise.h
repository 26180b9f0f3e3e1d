// A bench that starts other programs and builds a temporary tree leaves
// neither behind, however it ends: `supervise` forks the bench into a process
// group of its own and keeps the original process as its supervisor, which
// removes the tree and ends every process of the group once the bench ends or
// the supervisor gets SIGTERM, SIGINT or SIGHUP.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>

namespace bench {

namespace detail {

// Waits for the bench's end or a signal to stop: the signal, or 0 once the
// bench ended (left unreaped, so that its process group cannot be reused).
inline int wait_for_end(pid_t bench, const sigset_t& signals) {
  for (;;) {
    const int signal = ::sigwaitinfo(&signals, nullptr);
    if (signal > 0 && signal != SIGCHLD) return signal;
    siginfo_t info{};
    if (::waitid(P_PID, bench, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == bench) {
      return 0;
    }
  }
}

// Kills the bench's group, reaps the bench and every orphan of it, removes
// the tree and ends as the bench did, or by the signal that stopped it.
[[noreturn]] inline void end(pid_t bench, int signal, const std::filesystem::path& tree) {
  ::kill(-bench, SIGKILL);
  int status = 0;
  ::waitpid(bench, &status, 0);
  while (::wait(nullptr) > 0 || errno == EINTR) {
  }
  std::error_code ignored;
  std::filesystem::remove_all(tree, ignored);
  if (signal == 0) std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  std::fprintf(stderr, "stopped by signal %d; its processes ended and %s removed\n", signal,
               tree.c_str());
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);
}

}  // namespace detail

// Returns in the bench, a child process that leads its own group; the calling
// process stays as the supervisor until the end and never returns. Call it
// before any thread starts.
inline void supervise(const std::filesystem::path& tree) {
  sigset_t signals, previous;
  sigemptyset(&signals);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&signals, signal);
  ::sigprocmask(SIG_BLOCK, &signals, &previous);
  // Whatever the bench starts and leaves becomes a child of the supervisor when
  // the bench ends, so that the supervisor can wait for its end.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t bench = ::fork();
  if (bench < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (bench == 0) {
    ::setpgid(0, 0);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    return;
  }
  ::setpgid(bench, bench);
  detail::end(bench, detail::wait_for_end(bench, signals), tree);
}

}  // namespace bench

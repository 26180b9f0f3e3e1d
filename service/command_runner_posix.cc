// The command runner on Unix-like systems: posix_spawnp and waitpid.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "service/command_runner.h"

// Every child gets this process's environment unchanged, PATH included. POSIX leaves the
// declaration of environ to the program that uses it.
extern char** environ;

namespace tess {
namespace {

// Takes the error number as an argument because the posix_spawn family returns it, while pipe2 and
// waitpid leave theirs in errno; callers pass whichever applies.
std::string system_error(const std::string& program, int error) {
  return program + ": " + std::strerror(error);
}

// The spawn attributes and file actions of one child, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  // A copy would make two destructors release the same attributes and file actions.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The watcher blocks SIGINT and SIGTERM in every thread, and a blocked or
  // ignored signal stays so across exec: the child gets none of that.
  int reset_signals() {
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, signal);
    if (int error = posix_spawnattr_setsigmask(&attr_, &empty)) return error;
    if (int error = posix_spawnattr_setsigdefault(&attr_, &defaults)) return error;
    // The mask and the default set stored above take effect only through these two flags; without
    // them the child would inherit the caller's signal state. Like the calls before it, this gives
    // 0 on success.
    return posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  // Nothing is opened or duplicated here: both helpers only record an action, which the child
  // carries out before exec, in the order of recording.
  int to_null(int fd) { return posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", O_WRONLY, 0); }
  int dup_to(int from, int to) { return posix_spawn_file_actions_adddup2(&actions_, from, to); }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// Reads until end of file, which comes once every copy of the write end is closed, the caller's
// own included. An interrupted read is retried; any other read error ends the text with what has
// arrived so far.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      text.append(buffer, static_cast<size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      return text;
    }
  }
}

class PosixCommandRunner : public CommandRunner {
 public:
  std::expected<ChildResult, std::string> run(const std::string& program,
                                              const std::vector<std::string>& args,
                                              ChildOutput output) override {
    SpawnSetup setup;
    if (int error = setup.reset_signals()) return std::unexpected(system_error(program, error));
    int pipe_fds[2] = {-1, -1};
    if (output == ChildOutput::ToStderr) {
      if (int error = setup.dup_to(STDERR_FILENO, STDOUT_FILENO)) {
        return std::unexpected(system_error(program, error));
      }
    }
    if (output == ChildOutput::Discard || output == ChildOutput::Capture) {
      if (int error = setup.to_null(STDOUT_FILENO)) return std::unexpected(system_error(program, error));
    }
    if (output == ChildOutput::Discard) {
      if (int error = setup.to_null(STDERR_FILENO)) return std::unexpected(system_error(program, error));
    }
    if (output == ChildOutput::Capture) {
      // Close-on-exec keeps both original descriptors out of the started program; the copy that
      // dup2 makes as standard error does not carry the flag and stays open there.
      if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(system_error(program, errno));
      if (int error = setup.dup_to(pipe_fds[1], STDERR_FILENO)) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return std::unexpected(system_error(program, error));
      }
    }

    std::vector<char*> argv;
    // The casts only satisfy the signature of posix_spawnp. The pointers borrow from program and
    // args, which outlive the call; run("sh", {"-c", "exit 3"}) gives "sh", "-c", "exit 3" and the
    // closing null.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int error = posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
    ChildResult result;
    // The parent's write end has to go before read_all, or the read would never see end of file.
    // Reading in turn comes before waitpid: a child that fills the pipe blocks until someone
    // drains it, and would never exit.
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    if (error == 0 && pipe_fds[0] >= 0) result.error_output = read_all(pipe_fds[0]);
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    if (error != 0) return std::unexpected(system_error(program, error));

    int status = 0;
    // A signal handled in this thread can interrupt the wait, so EINTR means wait again; giving up
    // there would leave the child unreaped.
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return std::unexpected(system_error(program, errno));
    }
    // Without WUNTRACED a stopped child is not reported, so what is not a signal death is a normal
    // exit: "exit 3" gives {false, 3}, a death by SIGTERM {true, 15}.
    if (WIFSIGNALED(status)) {
      result.status = {true, WTERMSIG(status)};
    } else {
      result.status = {false, WEXITSTATUS(status)};
    }
    return result;
  }
};

}  // namespace

CommandRunner& system_command_runner() {
  static PosixCommandRunner runner;
  return runner;
}

}  // namespace tess

// A watcher under test: the real binary started on a temporary site (real
// inotify, encoders and LMDB), its JSON log lines collected from its
// standard error stream, and helpers that wait for what it does.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/testing/temp_dir.h"

extern char** environ;

namespace tess::test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Polls the condition every 10 ms until it holds or the time is up.
inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// The test images sit beside this helper, whichever folder's test uses it.
inline fs::path testdata(const char* name) {
  return fs::path(TESSALINE_SOURCE_ROOT) / "watch" / "testdata" / name;
}

// Copies a test image into the site, creating its directories.
inline void put_image(const char* name, const fs::path& target) {
  fs::create_directories(target.parent_path());
  fs::copy_file(testdata(name), target, fs::copy_options::overwrite_existing);
}

// A site in a temporary directory: root www/ (cache www/tessaline/), state/,
// and watch.toml with a JSON log at level debug.
class WatchSite {
 public:
  // `settings` are extra top-level configuration lines.
  explicit WatchSite(std::string settings = "", std::string settle = "1s",
                     std::string inventory = "1h")
      : root(dir / "www"), cache(dir / "www" / "tessaline"), state(dir / "state"),
        config(dir / "watch.toml") {
    fs::create_directories(root);
    write_file(config, "form = \"watch\"\nroot = \"www\"\nstate_dir = \"state\"\nmin_free = \"0\"\n"
                       "min_size = \"0\"\nmin_saving = 0\nsettle = \"" + settle + "\"\ninventory = \"" +
                           inventory + "\"\n" + settings + "\n[log]\nformat = \"json\"\nlevel = \"debug\"\n");
  }

  fs::path variant(const std::string& key, const char* format = "webp") const {
    return cache / (key + "." + format);
  }
  fs::path marker(const std::string& key, const char* format = "webp") const {
    return cache / (key + "." + format + ".none");
  }
  // Whether the format's variant or marker of the key exists.
  bool converted(const std::string& key, const char* format = "webp") const {
    return fs::exists(variant(key, format)) || fs::exists(marker(key, format));
  }

  TempDir dir{"watch-e2e"};
  fs::path root, cache, state, config;
};

class WatcherProcess {
 public:
  // Where the process's standard error stream goes: the log file, or a pipe
  // whose reader is gone before the first line.
  enum class Stderr { LogFile, ClosedPipe };
  // Another user to run the binary as (through setpriv, which needs root).
  struct RunAs {
    uid_t uid;
    gid_t gid;
  };

  // Starts the binary with the site's configuration; with address_space, its
  // address space is limited to that many bytes (through prlimit).
  explicit WatcherProcess(const WatchSite& site, std::string log_name = "log.jsonl",
                          Stderr stderr_to = Stderr::LogFile,
                          std::optional<RunAs> user = std::nullopt,
                          std::optional<uint64_t> address_space = std::nullopt)
      : log_path_(site.dir / log_name) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    int pipe_ends[2] = {-1, -1};
    if (stderr_to == Stderr::ClosedPipe && ::pipe2(pipe_ends, O_CLOEXEC) == 0) {
      posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 2);
      ::close(pipe_ends[0]);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    std::vector<std::string> args = {TESSALINE_BINARY, "--config", site.config.string()};
    if (user) {
      // setpriv executes the binary in its own process: the pid stays the watcher's.
      args.insert(args.begin(), {"setpriv", "--reuid=" + std::to_string(user->uid),
                                 "--regid=" + std::to_string(user->gid), "--clear-groups"});
    }
    if (address_space) {
      // prlimit, too, executes the binary in its own process.
      args.insert(args.begin(), {"prlimit", "--as=" + std::to_string(*address_space), "--"});
    }
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned =
        posix_spawnp(&pid_, argv.front(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_ends[1] >= 0) ::close(pipe_ends[1]);
    if (spawned != 0) pid_ = -1;
  }
  ~WatcherProcess() {
    if (!exit_code_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  WatcherProcess(const WatcherProcess&) = delete;
  WatcherProcess& operator=(const WatcherProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int number) const { ::kill(pid_, number); }

  // The exit code once the process ended within the time; none otherwise
  // (and -1 for an end by a signal).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    wait_until(
        [&] {
          if (exit_code_) return true;
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          return true;
        },
        timeout);
    return exit_code_;
  }

  // Every complete log line so far, parsed.
  std::vector<Json> lines() const {
    std::vector<Json> out;
    const std::string text = read_file(log_path_);
    size_t begin = 0;
    for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
      Json line = Json::parse(text.substr(begin, end - begin), nullptr, false);
      out.push_back(line.is_discarded() ? Json(text.substr(begin, end - begin)) : std::move(line));
    }
    return out;
  }
  // The lines of one event, with the field `key` equal to `value` when given.
  std::vector<Json> events(const std::string& name, const char* key = nullptr,
                           const Json& value = nullptr) const {
    std::vector<Json> out;
    for (Json& line : lines()) {
      if (!line.is_object() || line.value("event", "") != name) continue;
      if (key != nullptr && (!line.contains(key) || line[key] != value)) continue;
      out.push_back(std::move(line));
    }
    return out;
  }
  size_t count(const std::string& name, const char* key = nullptr, const Json& value = nullptr) const {
    return events(name, key, value).size();
  }
  // Waits until the event (with the field value) was logged `n` times.
  bool wait_event(const std::string& name, std::chrono::milliseconds timeout, const char* key = nullptr,
                  const Json& value = nullptr, size_t n = 1) const {
    return wait_until([&] { return count(name, key, value) >= n; }, timeout);
  }
  // Waits until the first inventory is over and the loop waits.
  bool wait_idle(std::chrono::milliseconds timeout = 20s) const { return wait_event("watch.schedule", timeout); }

  std::string log_text() const { return read_file(log_path_); }

 private:
  fs::path log_path_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

}  // namespace tess::test

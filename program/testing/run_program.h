// For tests: runs the built program as a user would, in a given directory,
// with stdin from /dev/null, and gives its exit code, stdout and stderr.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/testing/temp_dir.h"

extern char** environ;

namespace tess::test {

struct Output {
  int code = -1;
  std::string out, err;
};

// TESSALINE_CONFIG is unset unless `env` sets it, and `env` replaces
// inherited variables. The output goes through files in `dir`.
inline Output run_program(const std::filesystem::path& dir, std::vector<std::string> args,
                          const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string key(entry.substr(0, entry.find('=')));
    if (key != "TESSALINE_CONFIG" && !env.contains(key)) environment.push_back(*e);
  }
  for (const auto& [key, value] : env) environment.push_back(key + "=" + value);
  args.insert(args.begin(), TESSALINE_BINARY);
  std::vector<char*> argv, envp;
  for (std::string& arg : args) argv.push_back(arg.data());
  for (std::string& entry : environment) envp.push_back(entry.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  const std::string out_path = (dir / ".stdout").string(), err_path = (dir / ".stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = 0;
  Output output;
  if (posix_spawn(&pid, TESSALINE_BINARY, &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    output.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  output.out = read_file(out_path);
  output.err = read_file(err_path);
  return output;
}

}  // namespace tess::test

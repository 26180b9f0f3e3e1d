// Running a shell command line from a test, with its exit status and what it
// wrote on each stream.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/testing/temp_dir.h"

namespace tess::test {

struct ShellResult {
  int status = -1;  // the exit code, or -1 when the shell did not exit normally
  std::string out;
  std::string err;
};

// The text as one word of sh: in single quotes, each single quote as '\''.
inline std::string sh_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs `command` with /bin/sh, the standard input from /dev/null.
inline ShellResult run_shell(const std::string& command) {
  TempDir scratch("shell");
  std::filesystem::path out = scratch / "out";
  std::filesystem::path err = scratch / "err";
  std::string line = "( " + command + " ) </dev/null >" + sh_quote(out.string()) + " 2>" + sh_quote(err.string());
  int raw = std::system(line.c_str());
  ShellResult result;
  result.status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = read_file(out);
  result.err = read_file(err);
  return result;
}

// Whether a program is found on PATH.
inline bool have_program(std::string_view name) {
  return std::system(("command -v " + sh_quote(name) + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace tess::test

// A command runner for tests: records each command line and answers with
// the exit code and error output set for it (0 and nothing by default).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "service/command_runner.h"

namespace tess::test {

class RecordingRunner : public CommandRunner {
 public:
  struct Answer {
    int exit_code = 0;
    std::string error_output;
  };

  std::expected<ChildResult, std::string> run(const std::string& program,
                                              const std::vector<std::string>& args,
                                              ChildOutput output) override {
    std::string line = program;
    for (const std::string& arg : args) line += " " + arg;
    calls.push_back(line);
    outputs.push_back(output);
    auto answer = answers.find(line);
    if (answer == answers.end()) return ChildResult{};
    return ChildResult{{false, answer->second.exit_code}, answer->second.error_output};
  }

  std::vector<std::string> calls;
  std::vector<ChildOutput> outputs;
  std::map<std::string, Answer> answers;  // by command line
};

}  // namespace tess::test

#include "service/command_runner.h"

#include <csignal>
#include <cstdio>
#include <cstring>

namespace tess {

std::string describe_exit_status(const ExitStatus& status, Platform platform) {
  if (platform == Platform::Windows) {
    auto code = static_cast<uint32_t>(status.code);
    if ((code & 0x80000000u) == 0) return "exit code: " + std::to_string(code);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", code);
    return std::string("exit code: ") + hex;
  }
  if (!status.signaled) return "exit status: " + std::to_string(status.code);
  std::string text = "signal: " + std::to_string(status.code);
  if (const char* name = sigabbrev_np(status.code)) text += std::string(" (SIG") + name + ")";
  return text;
}

std::expected<void, std::string> run_command(CommandRunner& runner, const std::string& program,
                                             const std::vector<std::string>& args, ChildOutput output,
                                             Platform platform) {
  auto ran = runner.run(program, args, output);
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (ran->status.success()) return {};
  std::string line = program;
  for (const std::string& arg : args) line += " " + arg;
  return std::unexpected(line + " failed (" + describe_exit_status(ran->status, platform) + ")");
}

}  // namespace tess

// The command line of tessaline-watch: its options, subcommands and help
// texts, and the parsed result that the dispatcher reads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/program_name.h"
#include "core/platform.h"

namespace tess {

inline constexpr const char* kProgramVersion = "1.0.1";
inline constexpr const char* kManualAddress = "https://tessaline.example/en/watch/";

struct Cli {
  struct Check {
    std::optional<std::string> web_user;
  };
  struct Gen {
    std::string target;  // nginx, htaccess, iis or systemd
    bool split = false;
    std::optional<std::filesystem::path> out;
    std::optional<std::string> base;
    std::optional<std::string> user;
  };
  struct Prepare {
    std::optional<std::string> user;
  };
  struct Install {
    std::optional<std::string> user;
    bool yes = false;
    bool dry_run = false;
  };
  struct Uninstall {
    bool yes = false;
    bool dry_run = false;
  };
  struct Run {};
  struct Service {
    std::variant<Install, Uninstall, Run> action;
  };
  struct Status {};
  struct Version {};
  struct Llm {};
  using Command = std::variant<Check, Gen, Prepare, Service, Status, Version, Llm>;

  std::optional<std::filesystem::path> config;
  std::optional<uint64_t> jobs;
  bool json = false;
  bool quiet = false;
  std::optional<Command> command;  // absent: run the watcher
};

// A --jobs value: decimal digits after an optional plus sign, within 64 bits.
std::optional<uint64_t> parse_jobs(const std::string& text);

// Parses the arguments (without the program name). When the parser ends the
// program itself (help, version, a usage error), it has printed its message
// and the result is the exit code: 0 for help and version, 2 otherwise.
std::expected<Cli, int> parse_cli(const std::vector<std::string>& args,
                                  Platform platform = kBuildPlatform);

}  // namespace tess

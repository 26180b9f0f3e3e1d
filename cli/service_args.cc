/*
 * Turns a loaded configuration into program arguments, where a configuration file wins over
 * directory overrides, and derives the readable description from the same choice.
 */
#include "cli/service_args.h"

#include "cli/system.h"

namespace tess {

std::vector<std::string> build_service_args(const LoadedConfig& loaded) {
  if (loaded.config_path) return {"--config", path_display(*loaded.config_path)};
  // Without a root, cache and state overrides alone yield no arguments.
  if (!loaded.root_override) return {};
  // A relative path would depend on the directory the service is started in.
  std::vector<std::string> args = {"--root", path_display(make_absolute(*loaded.root_override))};
  if (loaded.cache_override) {
    args.push_back("--cache");
    args.push_back(path_display(make_absolute(*loaded.cache_override)));
  }
  if (loaded.state_override) {
    args.push_back("--state");
    args.push_back(path_display(make_absolute(*loaded.state_override)));
  }
  return args;
}

std::string describe_config_source(const LoadedConfig& loaded) {
  if (loaded.config_path) return path_display(*loaded.config_path);
  std::string text;
  for (const std::string& arg : build_service_args(loaded)) {
    if (!text.empty()) text += ' ';
    text += arg;
  }
  return text;
}

}  // namespace tess

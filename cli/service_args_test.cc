/*
 * Fills LoadedConfig by hand and checks the arguments and their description together, from a file,
 * from overrides and from neither.
 */
#include "cli/service_args.h"

#include <gtest/gtest.h>


namespace tess {
namespace {

using Args = std::vector<std::string>;

TEST(BuildServiceArgs, ConfigFileOrDirectoryOverrides) {
  LoadedConfig from_file;
  from_file.config_path = "/etc/tessaline/my site.toml";
  // Set beside the file to show that the file wins.
  from_file.root_override = "/ignored";
  EXPECT_EQ(build_service_args(from_file), (Args{"--config", "/etc/tessaline/my site.toml"}));
  EXPECT_EQ(describe_config_source(from_file), "/etc/tessaline/my site.toml");

  const std::string cwd = std::filesystem::current_path().string();
  LoadedConfig overrides;
  // Relative and with a dot inside: the result must be absolute and lose the dot.
  overrides.root_override = "site/./www";
  overrides.cache_override = "/var/cache/t";
  overrides.state_override = "state";
  EXPECT_EQ(build_service_args(overrides),
            (Args{"--root", cwd + "/site/www", "--cache", "/var/cache/t", "--state", cwd + "/state"}));
  EXPECT_EQ(describe_config_source(overrides),
            "--root " + cwd + "/site/www --cache /var/cache/t --state " + cwd + "/state");

  // Without a cache both the flag and its value go, and the state still follows.
  overrides.cache_override.reset();
  EXPECT_EQ(build_service_args(overrides), (Args{"--root", cwd + "/site/www", "--state", cwd + "/state"}));

  // With neither file nor root the list and the text are empty.
  EXPECT_TRUE(build_service_args(LoadedConfig{}).empty());
  EXPECT_EQ(describe_config_source(LoadedConfig{}), "");
}

}  // namespace
}  // namespace tess

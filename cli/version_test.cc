/*
 * Checks the version report as an object and as printed text. The first test fixes the names and
 * the order of the keys; the second captures standard output in each mode and compares it with
 * text built from the same object, so the encoder versions may change without breaking it.
 */
#include "cli/version.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

TEST(Version, JsonShape) {
  Json object = version_json(true, "1.0.1");
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"package", "version", "core", "cache_layout", "encoders", "target"}));
  EXPECT_EQ(object["package"], "tessaline-watch");
  EXPECT_EQ(object["cache_layout"], "3");
  // Holds for a build on 64-bit x86 Linux.
  EXPECT_EQ(object["target"], "x86_64-linux");
  std::vector<std::string> encoders;
  for (const auto& [key, value] : object["encoders"].items()) {
    encoders.push_back(key);
    EXPECT_TRUE(value.is_string());
    EXPECT_NE(value.get<std::string>().find('.'), std::string::npos);
    // aom_version takes the leading v off.
    EXPECT_NE(value.get<std::string>()[0], 'v');
  }
  EXPECT_EQ(encoders, (std::vector<std::string>{"libwebp", "libavif", "aom"}));
  EXPECT_EQ(version_json(false, "2.0")["package"], "tessaline-batch");
}

std::string printed(OutputMode mode) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(print_version(mode, true, "1.0.1"), 0);
  return testing::internal::GetCapturedStdout();
}

TEST(Version, TextJsonAndQuiet) {
  Json object = version_json(true, "1.0.1");
  const Json& e = object["encoders"];
  EXPECT_EQ(printed({}), "tessaline-watch 1.0.1\ncore 1.0.1, cache layout 3\nlibwebp " +
                             e["libwebp"].get<std::string>() + ", libavif " +
                             e["libavif"].get<std::string>() + ", aom " + e["aom"].get<std::string>() +
                             "\n");
  // Under json nothing but the object is written, indented by two spaces.
  EXPECT_EQ(printed({.json = true}), object.dump(2) + "\n");
  EXPECT_EQ(printed({.json = false, .quiet = true}), "");
}

}  // namespace
}  // namespace tess

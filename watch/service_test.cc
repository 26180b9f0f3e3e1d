/*
 * Checks, with the platform set to macOS by hand, that both service calls return 2 and print their
 * texts byte for byte.
 */
#include "watch/service.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

TEST(Service, MacOsHasNone) {
  PlatformDirs dirs;
  dirs.platform = Platform::MacOs;
  LoadedConfig loaded;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // In JSON mode the text goes to stderr and an object to stdout; the second call uses the default
  // mode, so stdout holds one object.
  EXPECT_EQ(install_service({.json = true}, loaded, std::nullopt, true, false, dirs), 2);
  EXPECT_EQ(uninstall_service({}, loaded, false, true, dirs), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: macOS has no service for tessaline-watch: run it in the foreground (tessaline-watch --config "
            "\xE2\x80\xA6)\nerror: macOS has no service for tessaline-watch\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "{\"error\":\"macOS has no service for tessaline-watch: run it in the foreground (tessaline-watch "
            "--config \xE2\x80\xA6)\",\"exit_code\":2}\n");
}

}  // namespace
}  // namespace tess

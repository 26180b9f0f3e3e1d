// A site for the service plan tests: a document root, a configuration file
// and a state base in a temporary directory, a host root for the init
// systems' files, and a host whose commands are recorded.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "cli/system.h"
#include "core/config/load.h"
#include "core/testing/temp_dir.h"
#include "service/service_host.h"
#include "service/testing/recording_runner.h"

namespace tess::test {

struct CapturedRun {
  int code = 0;
  std::string out, err;
};

class ServiceSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    std::filesystem::create_directories(dir_ / "www");
    dirs_.state_base = dir_ / "base";
    dirs_.config_dir = dir_ / "etc";
    write_config("");
    host_.paths.root = dir_ / "host";
    host_.commands = &runner_;
    host_.effective_uid = [this] { return euid_; };
    // As the program finds itself: the canonical path.
    host_.executable = [] { return std::filesystem::canonical(TESSALINE_BINARY); };
    host_.sleep = [this](std::chrono::seconds pause) { slept_.push_back(pause); };
    const struct passwd* me = ::getpwuid(::geteuid());
    user_ = me != nullptr ? me->pw_name : "root";
  }

  // Writes watch.toml for the site (root www) with the extra lines, and loads it.
  void write_config(const std::string& extra) {
    write_file(dir_ / "watch.toml", "form = \"watch\"\nroot = \"" + (dir_ / "www").string() + "\"\n" + extra);
    auto loaded = load_site_config(dir_ / "watch.toml", dirs_);
    ASSERT_TRUE(loaded) << loaded.error().message;
    loaded_ = std::move(*loaded);
  }

  template <typename Run>
  static CapturedRun capture(Run run) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    CapturedRun result;
    result.code = run();
    result.err = ::testing::internal::GetCapturedStderr();
    result.out = ::testing::internal::GetCapturedStdout();
    return result;
  }

  std::filesystem::path site_dir() const { return site_base_dir(dirs_, loaded_.config.site); }
  std::string config_text() const { return path_display(dir_ / "watch.toml"); }
  std::string exe_text() const { return path_display(host_.executable()); }

  TempDir dir_{"service"};
  PlatformDirs dirs_;
  LoadedConfig loaded_;
  RecordingRunner runner_;
  ServiceHost host_;
  uint32_t euid_ = 0;
  std::vector<std::chrono::seconds> slept_;
  std::string user_;
};

}  // namespace tess::test

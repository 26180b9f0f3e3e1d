// The configuration of one site after loading and validation: built once at
// start and passed whole (or copied) to every layer; never changed afterwards
// except in the copies that --jobs and --quiet adjust.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/config/enums.h"
#include "core/config/other_forms.h"
#include "core/config/values.h"

namespace tess {

struct WebpSettings {
  float quality = 80.0f;
  bool lossless_png = false;
};

struct AvifSettings {
  uint32_t quality = 60;
  uint32_t threads = 0;  // 0 lets the preset choose
  AvifPreset preset = AvifPreset::Balanced;
};

struct LogSettings {
  std::optional<std::filesystem::path> file;  // absent: the terminal
  uint64_t max_size_mb = 10;
  uint32_t keep = 5;
  LogFormat format = LogFormat::Text;
  LogLevel level = LogLevel::Info;
};

struct WatchSettings {
  ScheduleSpec inventory = CronSchedule{"0 3 * * *"};
  DurationValue settle = 2;
};

struct Config {
  Form form = Form::Watch;
  std::string site;
  std::filesystem::path root;
  std::filesystem::path cache_dir;
  std::filesystem::path state_dir;
  bool cache_dir_defaulted = true;
  bool state_dir_defaulted = true;
  Policy policy = Policy::Webp;
  double min_saving = 0.05;
  std::vector<std::string> extensions = {"jpg", "jpeg", "png", "gif"};
  std::vector<std::string> exclude;
  IccPolicy icc = IccPolicy::Keep;
  WebpSettings webp;
  AvifSettings avif;
  uint64_t max_pixels = 50000000;
  uint32_t max_frames = 10000;
  Size min_size = 5120;
  Size max_size = 10485760;
  bool compare_inode = false;
  Records records = Records::Auto;
  uint64_t records_map_size_mb = 1024;
  uint32_t records_max_readers = 1022;
  std::optional<DurationValue> short_cache;
  std::optional<DurationValue> long_cache;
  uint64_t jobs = 1;
  Size min_free = 1073741824;
  bool debug_header = false;
  std::optional<std::string> group;
  FileMode file_mode = 0644;
  FileMode dir_mode = 0755;
  LogSettings log;
  std::optional<WatchSettings> watch;
  std::optional<ServerSettings> server;
  std::optional<PhpSettings> php;
};

}  // namespace tess

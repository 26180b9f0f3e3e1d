// The root table of a configuration file as read, before forms, defaults and
// validation: every known key's value in its held form, unknown keys and
// wrong kinds refused, the first fault in byte order of the keys reported.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/enums.h"
#include "core/config/read_error.h"
#include "core/config/sections.h"
#include "core/config/value_readers.h"
#include "core/config/values.h"
#include "core/error.h"

namespace tess {

// One optional field per key of the root table, in the order of kInputKeys.
struct Input {
  std::optional<std::string> form;
  std::optional<std::filesystem::path> root;
  std::optional<std::filesystem::path> cache_dir;
  std::optional<std::filesystem::path> state_dir;
  std::optional<Policy> policy;
  std::optional<double> min_saving;
  std::optional<std::vector<std::string>> extensions;
  std::optional<std::vector<std::string>> exclude;
  std::optional<IccPolicy> icc;
  std::optional<uint64_t> max_pixels;
  std::optional<uint32_t> max_frames;
  std::optional<Size> min_size;
  std::optional<Size> max_size;
  std::optional<bool> compare_inode;
  std::optional<Records> records;
  std::optional<uint64_t> records_map_size_mb;
  std::optional<uint32_t> records_max_readers;
  std::optional<DurationValue> short_cache;
  std::optional<DurationValue> long_cache;
  std::optional<uint64_t> jobs;
  std::optional<Size> min_free;
  std::optional<bool> debug_header;
  std::optional<std::string> group;
  std::optional<FileMode> file_mode;
  std::optional<FileMode> dir_mode;
  std::optional<ScheduleSpec> inventory;
  std::optional<DurationValue> settle;
  std::optional<std::string> listen;
  std::optional<std::string> origin;
  std::optional<std::string> origin_host;
  std::optional<DurationValue> origin_timeout;
  std::optional<DurationValue> error_cache;
  std::optional<DurationValue> revalidate;
  std::optional<std::string> admin_token_sha256;
  std::optional<Background> background;
  std::optional<Serve> serve;
  std::optional<InputWebp> webp;
  std::optional<InputAvif> avif;
  std::optional<InputLog> log;
};

// The 39 keys of the root table in field order, as the unknown-key message lists them.
inline constexpr std::array<std::string_view, 39> kInputKeys = {
    "form",         "root",          "cache_dir",       "state_dir",          "policy",
    "min_saving",   "extensions",    "exclude",         "icc",                "max_pixels",
    "max_frames",   "min_size",      "max_size",        "compare_inode",      "records",
    "records_map_size_mb", "records_max_readers", "short_cache", "long_cache", "jobs",
    "min_free",     "debug_header",  "group",           "file_mode",          "dir_mode",
    "inventory",    "settle",        "listen",          "origin",             "origin_host",
    "origin_timeout", "error_cache", "revalidate",      "admin_token_sha256", "background",
    "serve",        "webp",          "avif",            "log"};

// Reads the document's root table; entries are taken in byte order of their keys.
ReadResult<Input> read_input_table(const toml::Value& root);
// Parses the whole text and reads its root table; the error carries the text.
ReadResult<Input> read_input(std::string_view text);
// read_input with its error rendered, trailing white space removed, as a
// configuration error.
Result<Input> parse_config_text(std::string_view text);

}  // namespace tess

// A site on disk for the worker's tests: a temporary root with real images
// made by ImageMagick, a state directory beside it, a logger that keeps its
// JSON lines, and helpers to open a converter and read what it logged.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "worker/converter.h"

namespace tess::testing {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// An encoder that answers with whatever the test gives; `answer_with`
// changes the answer between conversions.
class FakeEncoder final : public Encoder {
 public:
  using Function = std::function<CodecResult<EncodedVariant>(VariantFormat, ByteView)>;
  explicit FakeEncoder(Function function) : function_(std::move(function)) {}
  CodecResult<EncodedVariant> convert_bytes(VariantFormat format, ByteView bytes,
                                            const OnDecoded&) const override {
    return function_(format, bytes);
  }
  void answer_with(Function function) { function_ = std::move(function); }

 private:
  Function function_;
};

inline EncodedVariant encoded_of_size(size_t size) {
  return EncodedVariant{Bytes(size, 'v'), {}};
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Sets a file's modification time to whole seconds since the epoch.
inline void set_mtime(const fs::path& path, int64_t seconds, long nanoseconds = 0) {
  const std::chrono::sys_time<std::chrono::nanoseconds> time{std::chrono::seconds(seconds) +
                                                             std::chrono::nanoseconds(nanoseconds)};
  std::error_code error;
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(time), error);
  ASSERT_FALSE(error) << path << ": " << error.message();
}

// The keys' texts, sorted.
inline std::vector<std::string> texts(const std::vector<SourceKey>& keys) {
  std::vector<std::string> out;
  for (const SourceKey& key : keys) out.push_back(key.text());
  std::ranges::sort(out);
  return out;
}

class Site {
 public:
  Site() {
    std::string pattern = (fs::temp_directory_path() / "worker-test-XXXXXX").string();
    base_ = mkdtemp(pattern.data());
    config.root = base_ / "www";
    config.cache_dir = config.root / "tessaline";
    config.state_dir = base_ / "state";
    config.site = "test";
    config.min_size = 0;
    config.max_size = 0;
    config.min_free = 0;
    config.jobs = 2;
    config.records_map_size_mb = 8;
    config.records_max_readers = 16;
    config.webp.quality = 75;
    config.avif.preset = AvifPreset::Fast;
    fs::create_directories(config.root);
    logger = make_logger();
  }
  ~Site() {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  std::shared_ptr<Logger> make_logger() {
    lines = std::make_shared<MemoryLines>();
    return std::make_shared<Logger>("watch", LogFormat::Json, LogLevel::Debug,
                                    MemorySink{lines}, system_clock());
  }

  const fs::path& base() const { return base_; }
  fs::path original(const std::string& key) const { return config.root / key; }
  fs::path variant(const std::string& key, const char* format) const {
    return config.cache_dir / (key + "." + format);
  }
  fs::path marker(const std::string& key, const char* format) const {
    return variant(key, format).string() + ".none";
  }

  // Makes an image with ImageMagick; `spec` is what precedes the output
  // file on its command line, such as "-size 64x48 gradient:red-blue".
  void make_image(const std::string& key, const std::string& spec) const {
    const fs::path path = original(key);
    fs::create_directories(path.parent_path());
    const std::string command = "convert " + spec + " '" + path.string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  // A photograph-like JPEG that WebP and AVIF both shrink well.
  void make_jpeg(const std::string& key, int seed = 1) const {
    make_image(key, "-seed " + std::to_string(seed) +
                        " -size 96x64 plasma:fractal -blur 0x1 -quality 95");
  }
  void make_png(const std::string& key) const {
    make_image(key, "-size 64x48 gradient:red-blue");
  }
  void make_gif(const std::string& key) const { make_image(key, "-size 32x32 xc:red"); }

  Converter open_converter(bool watcher = true, std::shared_ptr<const Encoder> encoder = nullptr) {
    auto converter = tess::open_converter(config, logger, watcher, std::move(encoder));
    EXPECT_TRUE(converter.has_value()) << (converter ? "" : fmt_core_error(converter.error()));
    return std::move(*converter);
  }

  // A converter whose conversions the fake answers.
  Converter open_with(FakeEncoder::Function function) {
    return open_converter(true, std::make_shared<FakeEncoder>(std::move(function)));
  }

  // The logged events, oldest first, as JSON objects.
  std::vector<Json> events() const {
    std::vector<Json> parsed;
    const auto all = lines->lines();
    for (size_t i = seen_; i < all.size(); ++i) parsed.push_back(Json::parse(all[i]));
    return parsed;
  }
  std::vector<Json> events(const std::string& name) const {
    std::vector<Json> named;
    for (Json& event : events()) {
      if (event["event"] == name) named.push_back(std::move(event));
    }
    return named;
  }
  // Forgets what was logged so far.
  void clear_events() { seen_ = lines->lines().size(); }

  Config config;
  std::shared_ptr<MemoryLines> lines;
  std::shared_ptr<Logger> logger;

 private:
  fs::path base_;
  size_t seen_ = 0;
};

}  // namespace tess::testing

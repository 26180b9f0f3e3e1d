// Inventory benchmark. Part 1: a converting inventory with jobs = processors
// against the same encodes run by cwebp (and avifenc for smallest) through
// xargs -P with the same parallelism: wall times, their ratio and the peak
// RSS of each side. Part 2: a fresh inventory (nothing to convert) over
// 10,000 and 100,000 originals with records on and off, against
// find -printf over the same root.
//
//   inventory_bench [IMAGE_DIR]   JPEG and PNG files of IMAGE_DIR, or
//                                 generated images when none is given
//   inventory_bench --fresh       part 2 only
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/avif.h"
#include "codec/c/tess_codec.h"
#include "codec/processors.h"
#include "worker/inventory.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Measure {
  double seconds = 0;
  long peak_rss_kb = 0;
};

// Runs work in a child process and gives its wall time and the peak RSS of
// the child or of its own children (for a shell pipeline), whichever is larger.
Measure measure_in_child(const std::function<void()>& work) {
  std::fflush(stdout);  // the child must not write the parent's buffered text again
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::exit(1);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    work();
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    const long peak = std::max(self.ru_maxrss, children.ru_maxrss);
    (void)!::write(pipe_fds[1], &peak, sizeof peak);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  long peak = 0;
  (void)!::read(pipe_fds[0], &peak, sizeof peak);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {std::chrono::duration<double>(Clock::now() - start).count(), peak};
}

double time_of(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void run_shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

bool is_image(const fs::path& path) {
  std::string ext = path.extension().string();
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png";
}

// The originals of part 1, flattened into one directory.
void gather_images(const char* source, const fs::path& root) {
  fs::create_directories(root);
  if (source) {
    size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
      if (!entry.is_regular_file() || !is_image(entry.path())) continue;
      fs::copy_file(entry.path(),
                    root / (std::to_string(n++) + "-" + entry.path().filename().string()));
    }
    return;
  }
  for (int i = 0; i < 24; ++i) {
    run_shell("convert -seed " + std::to_string(i) + " -size 1024x768 plasma:fractal -blur 0x1 " +
              "-quality 92 " + quoted(root / ("photo" + std::to_string(i) + ".jpg")));
  }
  for (int i = 0; i < 8; ++i) {
    run_shell("convert -seed " + std::to_string(i) + " -size 640x480 plasma:fractal " +
              quoted(root / ("shot" + std::to_string(i) + ".png")));
  }
}

std::shared_ptr<tess::Logger> quiet_logger() {
  return std::make_shared<tess::Logger>("watch", tess::LogFormat::Text, tess::LogLevel::Error,
                                        tess::DiscardSink{}, tess::system_clock());
}

tess::Config site_config(const fs::path& base, const fs::path& root, tess::Policy policy,
                         uint64_t jobs, tess::Records records) {
  tess::Config config;
  config.root = root;
  config.cache_dir = base / "cache";
  config.state_dir = base / "state";
  config.policy = policy;
  config.min_size = 0;
  config.max_size = 0;
  config.min_free = 0;
  config.jobs = jobs;
  config.records = records;
  return config;
}

tess::RunStats inventory(tess::Config config,
                         std::shared_ptr<const tess::Encoder> encoder = nullptr) {
  auto converter = tess::open_converter(std::move(config), quiet_logger(), false);
  if (!converter) {
    std::fprintf(stderr, "open: %s\n", tess::fmt_core_error(converter.error()).c_str());
    std::exit(1);
  }
  if (encoder) converter->encoder = std::move(encoder);
  auto stats = tess::perform_inventory(*converter, "start");
  if (!stats) {
    std::fprintf(stderr, "inventory: %s\n", tess::fmt_core_error(stats.error()).c_str());
    std::exit(1);
  }
  return *stats;
}

void compare_conversion(const fs::path& base, const fs::path& root, tess::Policy policy,
                        uint32_t jobs) {
  const tess::Config defaults;
  const fs::path ours = base / ("ours-" + std::string(tess::keyword(policy)));
  const Measure our = measure_in_child([&] {
    const tess::RunStats stats =
        inventory(site_config(ours, root, policy, jobs, tess::Records::Auto));
    std::printf("  tessaline: %llu converted, %llu -> %llu bytes\n",
                (unsigned long long)stats.converted, (unsigned long long)stats.bytes_before,
                (unsigned long long)stats.bytes_after);
    std::fflush(stdout);
  });

  const fs::path out = base / ("tools-" + std::string(tess::keyword(policy)));
  fs::create_directories(out);
  const std::string each = "find " + quoted(root) + " -type f -print0 | xargs -0 -P " +
                           std::to_string(jobs) + " -I{} sh -c ";
  char quality[32];
  std::snprintf(quality, sizeof quality, "%g", double(defaults.webp.quality));
  std::string script = "cwebp -quiet -mt -q " + std::string(quality) + " \"$0\" -o " +
                       quoted(out) + "/\"$(basename \"$0\")\".webp";
  if (policy == tess::Policy::Smallest) {
    const std::string cq =
        "cq-level=" + std::to_string(avif_quantizer_for_quality(int(defaults.avif.quality)));
    script = "avifenc -c aom -s 6 -j 16 -y 444 -d 8 -r full --cicp 1/1/1 --min 0 --max 63 "
             "--minalpha 0 --maxalpha 63 --autotiling --ignore-exif --ignore-xmp -a tune=" +
             std::string(tess::avif_tune()) + " -a " + cq + " \"$0\" " + quoted(out) +
             "/\"$(basename \"$0\")\".avif >/dev/null && " + script;
  }
  const Measure tools =
      measure_in_child([&] { run_shell(each + "'" + script + "' {}"); });
  std::printf("  %-9s  tessaline %.2f s, %ld MB peak | tools %.2f s, %ld MB peak (largest "
              "process) | ratio %.2f\n",
              std::string(tess::keyword(policy)).c_str(), our.seconds, our.peak_rss_kb / 1024,
              tools.seconds, tools.peak_rss_kb / 1024, our.seconds / tools.seconds);
}

class TinyEncoder final : public tess::Encoder {
 public:
  tess::CodecResult<tess::EncodedVariant> convert_bytes(tess::VariantFormat,
                                                        tess::ByteView) const override {
    return tess::EncodedVariant{tess::Bytes(16, 'v'), {}};
  }
};

struct FreshTimes {
  double with_records = 0;
  double without_records = 0;
  double find = 0;
};

FreshTimes fresh_inventories(const fs::path& base, size_t count, uint32_t jobs) {
  const fs::path site = base / ("fresh-" + std::to_string(count));
  const fs::path root = site / "www";
  for (size_t i = 0; i < count; ++i) {
    const fs::path dir = root / ("d" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(dir);
    std::ofstream(dir / ("img" + std::to_string(i) + ".jpg")) << std::string(200, 'x');
  }
  const auto auto_config = site_config(site, root, tess::Policy::Webp, jobs, tess::Records::Auto);
  const double populate =
      time_of([&] { inventory(auto_config, std::make_shared<TinyEncoder>()); });
  tess::RunStats stats;
  const double with_records = time_of([&] { stats = inventory(auto_config); });
  if (stats.fresh != count) std::fprintf(stderr, "only %llu fresh\n", (unsigned long long)stats.fresh);
  const double without_records = time_of([&] {
    inventory(site_config(site, root, tess::Policy::Webp, jobs, tess::Records::Off));
  });
  const double find = time_of([&] {
    run_shell("find " + quoted(root) + " -type f -printf '%T@ %s\\n' >/dev/null");
  });
  std::printf("  %7zu originals: records on %.3f s (%.1f us each, %.1fx find), records off "
              "%.3f s (%.1f us each, %.1fx find), find %.3f s; first conversion with a trivial "
              "encoder %.2f s\n",
              count, with_records, with_records * 1e6 / double(count), with_records / find,
              without_records, without_records * 1e6 / double(count), without_records / find,
              find, populate);
  std::fflush(stdout);
  return {with_records, without_records, find};
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path shm = "/dev/shm";
  const fs::path base =
      (fs::is_directory(shm) ? shm : fs::temp_directory_path()) /
      ("inventory-bench-" + std::to_string(::getpid()));
  fs::create_directories(base);
  const uint32_t jobs = tess::available_processors();

  if (argc < 2 || std::string_view(argv[1]) != "--fresh") {
    const fs::path images = base / "images";
    gather_images(argc > 1 ? argv[1] : nullptr, images);
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(images)) ++count;
    std::printf("converting inventory, %zu originals, jobs = %u (xargs -P %u), in %s\n", count,
                jobs, jobs, base.c_str());
    std::fflush(stdout);
    compare_conversion(base, images, tess::Policy::Webp, jobs);
    compare_conversion(base, images, tess::Policy::Smallest, jobs);
  }

  std::printf("fresh inventory, jobs = %u (cache and state outside the root):\n", jobs);
  std::fflush(stdout);
  const FreshTimes small = fresh_inventories(base, 10'000, jobs);
  const FreshTimes large = fresh_inventories(base, 100'000, jobs);
  std::printf("  10x the originals: records on %.1fx the time, records off %.1fx, find %.1fx\n",
              large.with_records / small.with_records,
              large.without_records / small.without_records, large.find / small.find);

  std::error_code ignored;
  fs::remove_all(base, ignored);
  return 0;
}

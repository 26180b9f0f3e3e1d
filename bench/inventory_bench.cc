// Inventory benchmark. Each comparison runs in pairs (ours, the peer tool,
// ours, the peer tool, ...) and prints the median of the pairwise ratios
// with their spread, so that a busy machine moves both sides of a pair alike.
// First, a converting inventory with jobs = processors against the same
// encodes run by cwebp (and avifenc for smallest) through xargs -P with the
// same parallelism, over the originals in the inventory's order: wall times,
// their ratio and the peak RSS of each side. Second, fresh inventories
// (nothing to convert) over 10,000 and 100,000 originals with records on and
// off against find -printf over the same root, the two sites taking turns,
// and how the time grows with ten times the originals.
//
//   inventory_bench [--dir DIR] [--fresh] [IMAGE_DIR]
//     --dir DIR   where the sites are made (default /var/tmp: a disk, not
//                 memory, as a site's root is)
//     --fresh     fresh inventories only
//     IMAGE_DIR   the JPEG and PNG files to convert (generated when none)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// Pairs of each comparison: a conversion takes seconds, a fresh inventory
// a fraction of one, which a busy machine stretches more.
constexpr int kConversionPairs = 3;
constexpr int kFreshPairs = 5;

// The times of both sides of each pair, ours first in every pair.
struct Pairs {
  std::vector<double> ours;
  std::vector<double> tools;
};

Pairs run_pairs(int count, const std::function<double(int)>& ours,
                const std::function<double(int)>& tools) {
  Pairs pairs;
  for (int i = 0; i < count; ++i) {
    pairs.ours.push_back(ours(i));
    pairs.tools.push_back(tools(i));
  }
  return pairs;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  const size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::vector<double> ratios(const Pairs& pairs) {
  std::vector<double> out;
  for (size_t i = 0; i < pairs.ours.size(); ++i) out.push_back(pairs.ours[i] / pairs.tools[i]);
  return out;
}

// "1.04 (0.98..1.10 over 3 pairs)": the median of the pairwise ratios and
// the smallest and largest of them.
std::string ratio_text(const Pairs& pairs) {
  const std::vector<double> each = ratios(pairs);
  char text[96];
  std::snprintf(text, sizeof text, "%.2f (%.2f..%.2f over %zu pairs)", median(each),
                *std::ranges::min_element(each), *std::ranges::max_element(each), each.size());
  return text;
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
  auto converter = tess::open_converter(std::move(config), quiet_logger(), false, std::move(encoder));
  if (!converter) {
    std::fprintf(stderr, "open: %s\n", tess::fmt_core_error(converter.error()).c_str());
    std::exit(1);
  }
  auto stats = tess::perform_inventory(*converter, "start");
  if (!stats) {
    std::fprintf(stderr, "inventory: %s\n", tess::fmt_core_error(stats.error()).c_str());
    std::exit(1);
  }
  return *stats;
}

// The originals in the inventory's order (the byte order of their keys), as
// a list of NUL-terminated paths for xargs -0.
fs::path sorted_list(const fs::path& base, const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  const fs::path list = base / "originals.list";
  std::ofstream out(list, std::ios::binary);
  for (const std::string& name : names) out << (root / name).string() << '\0';
  return list;
}

void compare_conversion(const fs::path& base, const fs::path& root, const fs::path& list,
                        tess::Policy policy, uint32_t jobs) {
  const tess::Config defaults;
  const std::string name(tess::keyword(policy));
  char quality[32];
  std::snprintf(quality, sizeof quality, "%g", double(defaults.webp.quality));
  auto script_into = [&](const fs::path& out) {
    std::string script = "cwebp -quiet -mt -q " + std::string(quality) + " \"$0\" -o " +
                         quoted(out) + "/\"$(basename \"$0\")\".webp";
    if (policy != tess::Policy::Smallest) return script;
    const std::string cq =
        "cq-level=" + std::to_string(avif_quantizer_for_quality(int(defaults.avif.quality)));
    return "avifenc -c aom -s 6 -j 16 -y 444 -d 8 -r full --cicp 1/1/1 --min 0 --max 63 "
           "--minalpha 0 --maxalpha 63 --autotiling --ignore-exif --ignore-xmp -a tune=" +
           std::string(tess::avif_tune()) + " -a " + cq + " \"$0\" " + quoted(out) +
           "/\"$(basename \"$0\")\".avif >/dev/null && " + script;
  };
  long our_peak = 0;
  long tools_peak = 0;
  const Pairs pairs = run_pairs(
      kConversionPairs,
      [&](int i) {
        const fs::path ours = base / ("ours-" + name + "-" + std::to_string(i));
        const Measure measure = measure_in_child([&] {
          const tess::RunStats stats =
              inventory(site_config(ours, root, policy, jobs, tess::Records::Auto));
          if (i == 0) {
            std::printf("  tessaline: %llu converted, %llu -> %llu bytes\n",
                        (unsigned long long)stats.converted,
                        (unsigned long long)stats.bytes_before,
                        (unsigned long long)stats.bytes_after);
            std::fflush(stdout);
          }
        });
        our_peak = std::max(our_peak, measure.peak_rss_kb);
        return measure.seconds;
      },
      [&](int i) {
        const fs::path out = base / ("tools-" + name + "-" + std::to_string(i));
        fs::create_directories(out);
        const Measure measure = measure_in_child([&] {
          run_shell("xargs -0 -a " + quoted(list) + " -P " + std::to_string(jobs) +
                    " -I{} sh -c '" + script_into(out) + "' {}");
        });
        tools_peak = std::max(tools_peak, measure.peak_rss_kb);
        return measure.seconds;
      });
  std::printf("  %-9s  tessaline %.2f s, %ld MB peak | tools %.2f s, %ld MB peak (largest "
              "process) | medians; ratio %s\n",
              name.c_str(), median(pairs.ours), our_peak / 1024, median(pairs.tools),
              tools_peak / 1024, ratio_text(pairs).c_str());
  std::fflush(stdout);
}

class TinyEncoder final : public tess::Encoder {
 public:
  tess::CodecResult<tess::EncodedVariant> convert_bytes(tess::VariantFormat,
                                                        tess::ByteView) const override {
    return tess::EncodedVariant{tess::Bytes(16, 'v'), {}};
  }
};

// A site of `count` originals whose variants are all current.
struct FreshSite {
  size_t count = 0;
  fs::path root;
  tess::Config records_on;
  tess::Config records_off;
};

FreshSite make_fresh_site(const fs::path& base, size_t count, uint32_t jobs) {
  const fs::path site = base / ("fresh-" + std::to_string(count));
  FreshSite fresh{count, site / "www",
                  site_config(site, site / "www", tess::Policy::Webp, jobs, tess::Records::Auto),
                  site_config(site, site / "www", tess::Policy::Webp, jobs, tess::Records::Off)};
  for (size_t i = 0; i < count; ++i) {
    const fs::path dir = fresh.root / ("d" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(dir);
    std::ofstream(dir / ("img" + std::to_string(i) + ".jpg")) << std::string(200, 'x');
  }
  const double populate =
      time_of([&] { inventory(fresh.records_on, std::make_shared<TinyEncoder>()); });
  std::printf("  %7zu originals: first conversion with a trivial encoder %.2f s\n", count,
              populate);
  std::fflush(stdout);
  return fresh;
}

double fresh_inventory(const FreshSite& site, const tess::Config& config) {
  tess::RunStats stats;
  const double seconds = time_of([&] { stats = inventory(config); });
  if (stats.fresh != site.count) {
    std::fprintf(stderr, "only %llu fresh\n", (unsigned long long)stats.fresh);
  }
  return seconds;
}

double find_over(const FreshSite& site) {
  return time_of([&] {
    run_shell("find " + quoted(site.root) + " -type f -printf '%T@ %s\\n' >/dev/null");
  });
}

// The fresh inventories of one site against find, in pairs.
struct FreshTimes {
  Pairs with_records;
  Pairs without_records;
};

// One round: for each site a fresh inventory with records and find, then one
// without records and find; so the two sizes see the same load too.
void fresh_round(const std::vector<FreshSite>& sites, std::vector<FreshTimes>& times) {
  for (size_t i = 0; i < sites.size(); ++i) {
    times[i].with_records.ours.push_back(fresh_inventory(sites[i], sites[i].records_on));
    times[i].with_records.tools.push_back(find_over(sites[i]));
    times[i].without_records.ours.push_back(fresh_inventory(sites[i], sites[i].records_off));
    times[i].without_records.tools.push_back(find_over(sites[i]));
  }
}

void print_fresh(const FreshSite& site, const char* what, const Pairs& pairs) {
  const double seconds = median(pairs.ours);
  std::printf("  %7zu originals, records %s: %.3f s (%.1f us each), find %.3f s; ratio %s\n",
              site.count, what, seconds, seconds * 1e6 / double(site.count),
              median(pairs.tools), ratio_text(pairs).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = "/var/tmp";
  bool fresh_only = false;
  const char* images_from = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--fresh") {
      fresh_only = true;
    } else {
      images_from = argv[i];
    }
  }
  const fs::path base = dir / ("inventory-bench-" + std::to_string(::getpid()));
  fs::create_directories(base);
  const uint32_t jobs = tess::available_processors();

  if (!fresh_only) {
    const fs::path images = base / "images";
    gather_images(images_from, images);
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(images)) ++count;
    std::printf("converting inventory, %zu originals, jobs = %u (xargs -P %u), in %s\n", count,
                jobs, jobs, base.c_str());
    std::fflush(stdout);
    const fs::path list = sorted_list(base, images);
    compare_conversion(base, images, list, tess::Policy::Webp, jobs);
    compare_conversion(base, images, list, tess::Policy::Smallest, jobs);
  }

  std::printf("fresh inventory, jobs = %u (cache and state outside the root), in %s:\n", jobs,
              base.c_str());
  std::fflush(stdout);
  const std::vector<FreshSite> sites = {make_fresh_site(base, 10'000, jobs),
                                        make_fresh_site(base, 100'000, jobs)};
  std::vector<FreshTimes> times(sites.size());
  for (int i = 0; i < kFreshPairs; ++i) fresh_round(sites, times);
  for (size_t i = 0; i < sites.size(); ++i) {
    print_fresh(sites[i], "on ", times[i].with_records);
    print_fresh(sites[i], "off", times[i].without_records);
  }
  // The larger site's time over the smaller's, round by round.
  const FreshTimes& small = times[0];
  const FreshTimes& large = times[1];
  std::printf("  10x the originals: records on %s, records off %s, find %s times the time\n",
              ratio_text({large.with_records.ours, small.with_records.ours}).c_str(),
              ratio_text({large.without_records.ours, small.without_records.ours}).c_str(),
              ratio_text({large.with_records.tools, small.with_records.tools}).c_str());
  std::fflush(stdout);

  std::error_code ignored;
  fs::remove_all(base, ignored);
  return 0;
}

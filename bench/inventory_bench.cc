// Inventory benchmark. Each comparison runs in pairs (ours, the peer tool,
// ours, the peer tool, ...) and prints the median of the pairwise ratios
// with their spread, so that a busy machine moves both sides of a pair alike.
// First, a converting inventory with jobs = processors against the same
// encodes run by cwebp (and avifenc for smallest) through xargs -P with the
// same parallelism, over the originals in the inventory's order: wall and CPU
// times, their ratios and the peak RSS of each side. Second, the real
// watcher's start inventory of large photos (4.8 to 18 MP) with jobs = 15
// against cwebp at the watcher's settings through xargs -0 -P 15, no shell
// between, in the same order: the time to "run.summary" against the tool's
// whole run, the CPU times, the watcher's peak RSS against the summed peak
// RSS of the cwebp processes running at once, and its RSS once idle after
// the inventory. Third, fresh inventories (nothing to convert) over 10,000
// and 100,000 originals with records on and off against find -printf over
// the same root, the two sites taking turns, and how the time grows with the
// originals (--originals: other sizes, such as 100,000 and 1,000,000, given
// once each).
//   inventory_bench [--dir DIR] [--fresh | --memory] [--originals N]... [IMAGE_DIR]
//     --dir DIR   where the sites are made (default /var/tmp: a disk, not
//                 memory, as a site's root is)
//     --originals N  the fresh inventories' sizes instead of 10,000 and 100,000
//     --fresh     fresh inventories only
//     --memory    the large photos only
//     IMAGE_DIR   the JPEG and PNG files to convert (generated when none)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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
#include <thread>
#include <vector>

#include "bench/bench_args.h"
#include "codec/avif.h"
#include "codec/c/tess_codec.h"
#include "codec/processors.h"
#include "worker/inventory.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kUsage =
    "usage: inventory_bench [--dir DIR] [--fresh | --memory] [--originals N]... [IMAGE_DIR]\n"
    "  --dir DIR   where the sites are made (default /var/tmp)\n"
    "  --originals N  a fresh inventory's size, once per size (default 10000 and 100000)\n"
    "  --fresh     fresh inventories only\n"
    "  --memory    the large photos only: time, CPU and memory against cwebp\n"
    "  IMAGE_DIR   the JPEG and PNG files to convert, below it (generated when none)\n";

struct Measure {
  double seconds = 0;
  double cpu_seconds = 0;  // user and system, of the child and what it waited for
  long peak_rss_kb = 0;
};

double cpu_seconds_of(const rusage& usage) {
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs work in a child process and gives its wall time, its CPU time with
// that of its children, and the peak RSS of the child or of its own children
// (for a pool of tools), whichever is larger.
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
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return {std::chrono::duration<double>(Clock::now() - start).count(), cpu_seconds_of(usage),
          peak};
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

// The originals in the inventory's order: the byte order of their keys.
std::vector<fs::path> sorted_originals(const fs::path& root) {
  std::vector<fs::path> originals;
  for (const auto& entry : fs::directory_iterator(root)) originals.push_back(entry.path());
  std::ranges::sort(originals, {}, [](const fs::path& path) { return path.filename().string(); });
  return originals;
}

// A list of NUL-terminated words for xargs -0.
fs::path word_list(const fs::path& path, const std::vector<std::string>& words) {
  std::ofstream out(path, std::ios::binary);
  for (const std::string& word : words) out << word << '\0';
  return path;
}

pid_t spawn(const std::vector<std::string>& args, const fs::path& stderr_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void run_and_wait(const std::vector<std::string>& args) {
  const pid_t pid = spawn(args, "/dev/null");
  int status = -1;
  if (pid > 0) ::waitpid(pid, &status, 0);
  if (status != 0) std::fprintf(stderr, "failed: %s ...\n", args.front().c_str());
}

// cwebp with the watcher's settings: its quality, libwebp's default method
// (which the watcher leaves), its encoder threads, and no metadata.
std::vector<std::string> cwebp_words() {
  char quality[32];
  std::snprintf(quality, sizeof quality, "%g", double(tess::Config{}.webp.quality));
  return {"cwebp", "-q", quality, "-m", "4", "-mt", "-metadata", "none"};
}

// xargs -0 -P jobs running cwebp on each original, in order, into `out`,
// with no shell between: the list holds each original, "-o" and its WebP.
std::vector<std::string> cwebp_through_xargs(const fs::path& list_path,
                                             const std::vector<fs::path>& originals,
                                             const fs::path& out, uint32_t jobs) {
  fs::create_directories(out);
  std::vector<std::string> words;
  for (const fs::path& original : originals) {
    words.insert(words.end(), {original.string(), "-o",
                               (out / original.filename()).string() + ".webp"});
  }
  std::vector<std::string> args = {"xargs", "-0", "-a", word_list(list_path, words).string(),
                                   "-n", "3", "-P", std::to_string(jobs)};
  std::ranges::copy(cwebp_words(), std::back_inserter(args));
  return args;
}

// "1.04 (0.98..1.10 over 3 pairs)" of the wall times and of the CPU times.
void print_time_and_cpu(const Pairs& wall, const Pairs& cpu) {
  std::printf("    wall: ours %.2f s, tools %.2f s, ratio %s\n", median(wall.ours),
              median(wall.tools), ratio_text(wall).c_str());
  std::printf("    CPU:  ours %.1f s, tools %.1f s, ratio %s\n", median(cpu.ours),
              median(cpu.tools), ratio_text(cpu).c_str());
}

void compare_conversion(const fs::path& base, const fs::path& root, tess::Policy policy,
                        uint32_t jobs) {
  const tess::Config defaults;
  const std::string name(tess::keyword(policy));
  const std::vector<fs::path> originals = sorted_originals(root);
  std::vector<std::string> paths;
  for (const fs::path& original : originals) paths.push_back(original.string());
  const fs::path path_list = word_list(base / "originals.list", paths);
  std::string cwebp;
  for (const std::string& word : cwebp_words()) cwebp += word + " ";
  // Under smallest each original goes through avifenc, then cwebp.
  auto script_into = [&](const fs::path& out) {
    const std::string cq =
        "cq-level=" + std::to_string(avif_quantizer_for_quality(int(defaults.avif.quality)));
    return "avifenc -c aom -s 6 -j 16 -y 444 -d 8 -r full --cicp 1/1/1 --min 0 --max 63 "
           "--minalpha 0 --maxalpha 63 --autotiling --ignore-exif --ignore-xmp -a tune=" +
           std::string(tess::avif_tune()) + " -a " + cq + " \"$0\" " + quoted(out) +
           "/\"$(basename \"$0\")\".avif >/dev/null && " + cwebp + "-quiet \"$0\" -o " +
           quoted(out) + "/\"$(basename \"$0\")\".webp";
  };
  long our_peak = 0;
  long tools_peak = 0;
  Pairs cpu;
  const Pairs wall = run_pairs(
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
        cpu.ours.push_back(measure.cpu_seconds);
        return measure.seconds;
      },
      [&](int i) {
        const fs::path out = base / ("tools-" + name + "-" + std::to_string(i));
        fs::create_directories(out);
        const Measure measure = measure_in_child([&] {
          if (policy == tess::Policy::Webp) {
            run_and_wait(cwebp_through_xargs(base / "cwebp.list", originals, out, jobs));
          } else {
            run_shell("xargs -0 -a " + quoted(path_list) + " -P " + std::to_string(jobs) +
                      " -I{} sh -c '" + script_into(out) + "' {}");
          }
        });
        tools_peak = std::max(tools_peak, measure.peak_rss_kb);
        cpu.tools.push_back(measure.cpu_seconds);
        return measure.seconds;
      });
  std::printf("  %-9s  tessaline %ld MB peak | tools %ld MB peak (largest process); medians:\n",
              name.c_str(), our_peak / 1024, tools_peak / 1024);
  print_time_and_cpu(wall, cpu);
  std::fflush(stdout);
}

class TinyEncoder final : public tess::Encoder {
 public:
  tess::CodecResult<tess::EncodedVariant> convert_bytes(tess::VariantFormat, tess::ByteView,
                                                        const tess::OnDecoded&) const override {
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
  return time_of(
      [&] { run_shell("find " + quoted(site.root) + " -type f -printf '%T@ %s\\n' >/dev/null"); });
}

// The real watcher, started on a configuration; the bench reads its log
// (standard error) through a pipe.
struct Watcher {
  pid_t pid = -1;
  int log = -1;
  Clock::time_point start;
};

Watcher start_watcher(const fs::path& config) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  const std::vector<std::string> args = {TESSALINE_BINARY, "--config", config.string()};
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  Watcher watcher{-1, out[0], Clock::now()};
  if (posix_spawn(&watcher.pid, TESSALINE_BINARY, &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", TESSALINE_BINARY);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  return watcher;
}

// Reads the watcher's log up to the first line of `event` (or its end), and
// gives what was read.
std::string read_until(const Watcher& watcher, const std::string& event) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; text.find("\"" + event + "\"") == std::string::npos &&
                  (n = ::read(watcher.log, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, size_t(n));
  }
  return text;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Ends the watcher with SIGTERM and gives its CPU time.
double stop_watcher(const Watcher& watcher) {
  ::kill(watcher.pid, SIGTERM);
  rusage usage{};
  ::wait4(watcher.pid, nullptr, 0, &usage);
  ::close(watcher.log);
  return cpu_seconds_of(usage);
}

// The real watcher's fresh start inventory of a site: from the spawn to
// "run.summary", and to its exit on the SIGTERM sent then.
struct WatcherFresh {
  double to_summary = 0;
  double whole = 0;
};

WatcherFresh watcher_fresh(const FreshSite& site, uint32_t jobs) {
  const fs::path config = site.root.parent_path() / "watch.toml";
  std::ofstream(config) << "form = \"watch\"\nroot = \"" << site.root.string()
                        << "\"\ncache_dir = \"" << site.records_on.cache_dir.string()
                        << "\"\nstate_dir = \"" << site.records_on.state_dir.string()
                        << "\"\nmin_free = \"0\"\nmin_size = \"0\"\nmax_size = \"0\"\njobs = "
                        << jobs << "\ninventory = \"1h\"\n[log]\nformat = \"json\"\n";
  const Watcher watcher = start_watcher(config);
  const std::string text = read_until(watcher, "run.summary");
  WatcherFresh times;
  times.to_summary = seconds_since(watcher.start);
  stop_watcher(watcher);
  times.whole = seconds_since(watcher.start);
  if (text.find("\"fresh\":" + std::to_string(site.count)) == std::string::npos) {
    std::fprintf(stderr, "the watcher's inventory was not all fresh:\n%s", text.c_str());
  }
  return times;
}

// The fresh inventories of one site against find, in pairs.
struct FreshTimes {
  Pairs with_records;
  Pairs without_records;
  Pairs watcher;     // the whole watcher process, records on
  Pairs to_summary;  // the watcher from its spawn to "run.summary"
};

// One round: for each site a fresh inventory with records and find, then one
// without records and find; so the two sizes see the same load too.
void fresh_round(const std::vector<FreshSite>& sites, uint32_t jobs,
                 std::vector<FreshTimes>& times) {
  for (size_t i = 0; i < sites.size(); ++i) {
    times[i].with_records.ours.push_back(fresh_inventory(sites[i], sites[i].records_on));
    times[i].with_records.tools.push_back(find_over(sites[i]));
    times[i].without_records.ours.push_back(fresh_inventory(sites[i], sites[i].records_off));
    times[i].without_records.tools.push_back(find_over(sites[i]));
    const WatcherFresh watcher = watcher_fresh(sites[i], jobs);
    const double find = find_over(sites[i]);
    times[i].watcher.ours.push_back(watcher.whole);
    times[i].watcher.tools.push_back(find);
    times[i].to_summary.ours.push_back(watcher.to_summary);
    times[i].to_summary.tools.push_back(find);
  }
}

void print_fresh(const FreshSite& site, const char* what, const Pairs& pairs) {
  const double seconds = median(pairs.ours);
  std::printf("  %7zu originals, records %s: %.3f s (%.1f us each), find %.3f s; ratio %s\n",
              site.count, what, seconds, seconds * 1e6 / double(site.count), median(pairs.tools),
              ratio_text(pairs).c_str());
}

// Large photos: the real watcher's start inventory with this many jobs
// against cwebp as many at once, in pairs, and the memory of both.
constexpr uint32_t kLargeJobs = 15;
constexpr int kLargePhotos = 102;
constexpr int kLargePairs = 5;
constexpr auto kIdleWait = std::chrono::seconds(5);  // from the inventory's end to the idle look

// A dozen distinct JPEG photos and three PNG ones of 4.8 to 18 MP, made in
// parallel, copied to kLargePhotos originals.
void make_large_photos(const fs::path& base, const fs::path& root) {
  static constexpr const char* kSizes[] = {"4000x4500", "4500x4000", "4000x3000",
                                           "3000x4000", "2400x2000", "3600x2400"};
  const fs::path distinct = base / "distinct";
  fs::create_directories(distinct);
  fs::create_directories(root);
  const fs::path commands = base / "make-photos";
  std::vector<fs::path> made;
  {
    std::ofstream out(commands);
    for (int i = 0; i < 15; ++i) {
      const bool png = i >= 12;
      made.push_back(distinct / ("photo" + std::to_string(i) + (png ? ".png" : ".jpg")));
      out << "convert -seed " << i << " -size " << kSizes[i % std::size(kSizes)]
          << " plasma:fractal -blur 0x1 -attenuate 0.3 +noise Gaussian "
          << (png ? "-depth 8 " : "-quality 90 ") << quoted(made.back()) << "\n";
    }
  }
  run_shell("xargs -a " + quoted(commands) + " -d '\\n' -P " + std::to_string(kLargeJobs) +
            " -I{} sh -c {}");
  for (int i = 0; i < kLargePhotos; ++i) {
    const fs::path& from = made[size_t(i) % made.size()];
    char name[32];
    std::snprintf(name, sizeof name, "photo-%03d", i);
    fs::copy_file(from, root / (name + from.extension().string()));
  }
}

// "VmHWM:" or "VmRSS:" of a process, in kB.
long status_kb(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
  }
  return 0;
}

struct WatcherInventory {
  double to_summary = 0;  // from the spawn to "run.summary"
  double cpu_seconds = 0;
  long peak_kb = 0;
  long idle_kb = 0;  // kIdleWait after the inventory, when looked at
};

// Starts the watcher on the originals with a cache and state of its own,
// waits for its start inventory's "run.summary", looks at its memory (once
// idle too, when asked) and stops it.
WatcherInventory watcher_inventory(const fs::path& site, const fs::path& root, uint32_t jobs,
                                   bool look_idle) {
  fs::create_directories(site / "state");
  const fs::path config = site / "watch.toml";
  std::ofstream(config) << "form = \"watch\"\nroot = \"" << root.string() << "\"\ncache_dir = \""
                        << (site / "cache").string() << "\"\nstate_dir = \""
                        << (site / "state").string() << "\"\nmin_free = \"0\"\nmin_size = \"0\"\n"
                        << "max_size = \"0\"\nmin_saving = 0\njobs = " << jobs
                        << "\ninventory = \"1h\"\n[log]\nformat = \"json\"\n";
  const Watcher watcher = start_watcher(config);
  const std::string text = read_until(watcher, "run.summary");
  WatcherInventory inventory;
  inventory.to_summary = seconds_since(watcher.start);
  if (text.find("\"run.summary\"") == std::string::npos) {
    std::fprintf(stderr, "the watcher ended:\n%s", text.c_str());
    std::exit(1);
  }
  inventory.peak_kb = status_kb(watcher.pid, "VmHWM:");
  if (look_idle) {
    std::this_thread::sleep_for(kIdleWait);
    inventory.idle_kb = status_kb(watcher.pid, "VmRSS:");
  }
  inventory.cpu_seconds = stop_watcher(watcher);
  return inventory;
}

// One process of the peer tool: when it ran (seconds from the pool's start)
// and its peak RSS.
struct ToolRun {
  double start = 0;
  double end = 0;
  long peak_kb = 0;
};

// Runs each command with at most `jobs` processes at once.
std::vector<ToolRun> run_pool(const std::vector<std::vector<std::string>>& commands,
                              uint32_t jobs) {
  const auto origin = Clock::now();
  const auto now = [&] { return seconds_since(origin); };
  std::vector<std::pair<pid_t, ToolRun>> running;
  std::vector<ToolRun> done;
  size_t next = 0;
  while (next < commands.size() || !running.empty()) {
    while (next < commands.size() && running.size() < jobs) {
      const pid_t pid = spawn(commands[next++], "/dev/null");
      if (pid > 0) running.push_back({pid, {now(), 0, 0}});
    }
    int status = 0;
    rusage usage{};
    const pid_t pid = ::wait4(-1, &status, 0, &usage);
    if (pid <= 0) break;
    const auto ended = std::ranges::find(running, pid, &std::pair<pid_t, ToolRun>::first);
    if (ended == running.end()) continue;
    ended->second.end = now();
    ended->second.peak_kb = usage.ru_maxrss;
    done.push_back(ended->second);
    running.erase(ended);
  }
  return done;
}

// The largest sum of the peaks of the processes running at one time.
long summed_peak_kb(const std::vector<ToolRun>& runs) {
  long largest = 0;
  for (const ToolRun& at : runs) {
    long sum = 0;
    for (const ToolRun& run : runs) {
      if (run.start <= at.start && at.start < run.end) sum += run.peak_kb;
    }
    largest = std::max(largest, sum);
  }
  return largest;
}

void compare_large_photos(const fs::path& base, const char* images_from) {
  const fs::path root = base / "large-www";
  if (images_from) {
    gather_images(images_from, root);
  } else {
    make_large_photos(base, root);
  }
  const std::vector<fs::path> originals = sorted_originals(root);
  std::string cwebp;
  for (const std::string& word : cwebp_words()) cwebp += " " + word;
  std::printf("large photos, %zu originals: the watcher's start inventory, jobs = %u, against "
              "xargs -0 -P %u%s, in %s\n",
              originals.size(), kLargeJobs, kLargeJobs, cwebp.c_str(), base.c_str());
  std::fflush(stdout);
  WatcherInventory first;
  long our_peak = 0;
  Pairs cpu;
  const Pairs wall = run_pairs(
      kLargePairs,
      [&](int i) {
        const fs::path site = base / ("large-site-" + std::to_string(i));
        const WatcherInventory ours = watcher_inventory(site, root, kLargeJobs, i == 0);
        if (i == 0) first = ours;
        our_peak = std::max(our_peak, ours.peak_kb);
        cpu.ours.push_back(ours.cpu_seconds);
        fs::remove_all(site);
        return ours.to_summary;
      },
      [&](int i) {
        const fs::path out = base / ("large-tools-" + std::to_string(i));
        const std::vector<std::string> xargs =
            cwebp_through_xargs(base / "cwebp.list", originals, out, kLargeJobs);
        const Measure measure = measure_in_child([&] { run_and_wait(xargs); });
        cpu.tools.push_back(measure.cpu_seconds);
        fs::remove_all(out);
        return measure.seconds;
      });
  std::printf("  to run.summary against the tool's whole run, medians:\n");
  print_time_and_cpu(wall, cpu);
  // The tool's memory: the same processes, each one's peak known.
  const fs::path out = base / "large-tools";
  fs::create_directories(out);
  std::vector<std::vector<std::string>> commands;
  for (const fs::path& original : originals) {
    commands.push_back(cwebp_words());
    commands.back().insert(commands.back().end(), {original.string(), "-o",
                                                   (out / original.filename()).string() + ".webp"});
  }
  const long tools_peak = summed_peak_kb(run_pool(commands, kLargeJobs));
  std::printf("  tessaline-watch: peak %ld MB (the largest of %d inventories), idle %ld MB "
              "(%lld s after the first)\n",
              our_peak / 1024, kLargePairs, first.idle_kb / 1024, (long long)kIdleWait.count());
  std::printf("  cwebp: summed peak of those running at once %ld MB; peak ratio %.2f\n",
              tools_peak / 1024, double(our_peak) / double(tools_peak));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv, kUsage);
  fs::path dir = "/var/tmp";
  bool fresh_only = false;
  bool memory_only = false;
  const char* images_from = nullptr;
  std::vector<size_t> sizes;
  while (const char* next = args.next()) {
    const std::string_view arg = next;
    if (arg == "--originals") {
      sizes.push_back(size_t(args.number(arg, 1)));
    } else if (arg == "--dir") {
      dir = args.directory(args.value(arg));
    } else if (arg == "--fresh") {
      fresh_only = true;
    } else if (arg == "--memory") {
      memory_only = true;
    } else if (bench::Args::is_option(arg)) {
      args.fail("unknown option", arg);
    } else if (images_from) {
      args.fail("more than one image directory:", arg);
    } else {
      args.directory(arg);
      images_from = next;
    }
  }
  if (fresh_only && memory_only) args.fail("choose one of --fresh and --memory, not", "both");
  const fs::path base = dir / ("inventory-bench-" + std::to_string(::getpid()));
  fs::create_directories(base);
  const uint32_t jobs = tess::available_processors();

  if (memory_only) {
    compare_large_photos(base, images_from);
    std::error_code ignored;
    fs::remove_all(base, ignored);
    return 0;
  }
  if (!fresh_only) {
    const fs::path images = base / "images";
    gather_images(images_from, images);
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(images)) ++count;
    std::printf("converting inventory, %zu originals, jobs = %u (xargs -P %u), in %s\n", count,
                jobs, jobs, base.c_str());
    std::fflush(stdout);
    compare_conversion(base, images, tess::Policy::Webp, jobs);
    compare_conversion(base, images, tess::Policy::Smallest, jobs);
    compare_large_photos(base, images_from);
  }

  std::printf("fresh inventory, jobs = %u (cache and state outside the root), in %s:\n", jobs,
              base.c_str());
  std::fflush(stdout);
  if (sizes.empty()) sizes = {10'000, 100'000};
  std::vector<FreshSite> sites;
  for (const size_t count : sizes) sites.push_back(make_fresh_site(base, count, jobs));
  std::vector<FreshTimes> times(sites.size());
  for (int i = 0; i < kFreshPairs; ++i) fresh_round(sites, jobs, times);
  for (size_t i = 0; i < sites.size(); ++i) {
    print_fresh(sites[i], "on ", times[i].with_records);
    print_fresh(sites[i], "off", times[i].without_records);
    std::printf("  %7zu originals, the watcher: whole process %.3f s, ratio %s; to run.summary "
                "%.3f s, ratio %s\n",
                sites[i].count, median(times[i].watcher.ours), ratio_text(times[i].watcher).c_str(),
                median(times[i].to_summary.ours), ratio_text(times[i].to_summary).c_str());
  }
  // The largest site's time over the smallest's, round by round, in whatever
  // order the sizes were given.
  const auto [smallest, largest] = std::ranges::minmax_element(sites, {}, &FreshSite::count);
  const FreshTimes& small = times[size_t(smallest - sites.begin())];
  const FreshTimes& large = times[size_t(largest - sites.begin())];
  if (smallest->count != largest->count) {
    std::printf("  %.0fx the originals: records on %s, records off %s, find %s times the time\n",
                double(largest->count) / double(smallest->count),
                ratio_text({large.with_records.ours, small.with_records.ours}).c_str(),
                ratio_text({large.without_records.ours, small.without_records.ours}).c_str(),
                ratio_text({large.with_records.tools, small.with_records.tools}).c_str());
  }
  std::fflush(stdout);

  std::error_code ignored;
  fs::remove_all(base, ignored);
  return 0;
}

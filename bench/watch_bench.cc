// Watcher benchmark, against inotifywait (inotify-tools) measured in the same
// run on the same tree:
//  1. watch set-up on a tree of N directories (default 10,000): our notifier
//     against `inotifywait -m -r` until it reports "Watches established.",
//     in pairs, median ratio;
//  2. idle CPU over an interval and resident memory with the tree watched;
//  3. with --binary, the same through the watcher itself (start to
//     "watch.ready", idle CPU, RSS) and the latency from a 1 MP JPEG's close
//     to its WebP variant, minus settle, against cwebp on that file;
//  4. with --binary, a flood of about 500,000 writes a second to a log file
//     under root for the whole of a start inventory of M copies of that JPEG
//     (--flood-images, default 300): the watcher's RSS growth from
//     "watch.ready" to the inventory's end against inotifywait's on the same
//     tree, and how long a stop takes under the flood, once after the
//     inventory and once during another;
//  5. with --binary, a tree of K small JPEGs (--moved-images, default 2,000)
//     moved into the root in one rename while the watcher waits, from the
//     rename to its last variant, against the same tree converted by a start
//     inventory, both with `jobs` the number of processors.
// The watcher's stop while idle is timed in 3, after each start's inventory.
// SIGTERM, SIGINT or SIGHUP ends the bench with every program it started, and
// its temporary tree goes with it.
//
//   watch_bench [--dirs N] [--pairs P] [--idle-seconds S] [--binary PATH]
//               [--flood-images M] [--moved-images K]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_args.h"
#include "bench/supervise.h"
#include "watch/notify.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kUsage =
    "usage: watch_bench [--dirs N] [--pairs P] [--idle-seconds S] [--binary PATH]\n"
    "                   [--flood-images M] [--moved-images K]\n"
    "  --dirs N          directories of the watched tree (default 10000)\n"
    "  --pairs P         pairs of each timed comparison (default 5)\n"
    "  --idle-seconds S  the idle interval measured (default 60)\n"
    "  --binary PATH     the watcher to measure as well\n"
    "  --flood-images M  images of the inventory that the flood runs through (default 300)\n"
    "  --moved-images K  images of the tree moved into the root (default 2000)\n";

namespace {

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// `count` directories: 100 at the top, the rest spread below them.
void make_tree(const fs::path& root, int count) {
  const int top = std::min(count, 100);
  const int below = (count - top) / top;
  for (int i = 0; i < top; ++i) {
    const fs::path dir = root / ("d" + std::to_string(i));
    fs::create_directories(dir);
    for (int j = 0; j < below; ++j) fs::create_directory(dir / ("e" + std::to_string(j)));
  }
}

// A child process whose standard error is read line by line.
struct Child {
  pid_t pid = -1;
  int err = -1;
  std::string buffer;

  static Child spawn(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Child child;
    if (posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      std::fprintf(stderr, "cannot start %s\n", argv[0]);
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    child.err = fds[0];
    return child;
  }

  // Reads until a line contains `needle`; false at the end of output or after `limit`.
  bool wait_for(std::string_view needle, std::chrono::seconds limit = 60s) {
    const auto deadline = Clock::now() + limit;
    while (true) {
      for (size_t end; (end = buffer.find('\n')) != std::string::npos;) {
        const std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        if (line.find(needle) != std::string::npos) return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return false;
      pollfd fd{err, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      const ssize_t n = ::read(err, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  // Keeps reading what the child writes so that it never blocks on a full pipe.
  void drain() {
    char chunk[4096];
    pollfd fd{err, POLLIN, 0};
    while (::poll(&fd, 1, 0) > 0 && ::read(err, chunk, sizeof chunk) > 0) {
    }
  }

  int stop() {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(err);
    return status;
  }
};

// CPU seconds (user + system) a process has used.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

double own_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Milliseconds until inotifywait reports its watches on the tree.
double inotifywait_setup_ms(const fs::path& root) {
  const auto start = Clock::now();
  Child peer = Child::spawn({"inotifywait", "-m", "-r", root.string()});
  if (!peer.wait_for("Watches established")) std::fprintf(stderr, "inotifywait did not report\n");
  const double ms = ms_between(start, Clock::now());
  peer.stop();
  return ms;
}

double our_setup_ms(const fs::path& root) {
  auto [sender, receiver] = tess::make_channel<tess::WatchMessage>();
  const auto start = Clock::now();
  auto watcher = tess::create_watcher(root, {root / "tessaline"}, sender);
  const double ms = ms_between(start, Clock::now());
  if (!watcher) {
    std::fprintf(stderr, "cannot watch: %s\n", watcher.error().c_str());
    std::exit(1);
  }
  return ms;
}

void print_setup(const char* ours_name, const std::vector<double>& ours,
                 const std::vector<double>& peer) {
  std::vector<double> ratios;
  for (size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / peer[i]);
  std::printf(
      "  %s %.1f ms | inotifywait %.1f ms | ratio %.2f (median of %zu pairs; target <= 1.5)\n",
      ours_name, median(ours), median(peer), median(ratios), ours.size());
}

void notifier_level(const fs::path& root, int pairs, int idle_seconds) {
  std::printf("Notifier (in process):\n");
  our_setup_ms(root);  // warm the directory cache for both sides
  inotifywait_setup_ms(root);
  std::vector<double> ours, peer;
  for (int i = 0; i < pairs; ++i) {
    if (i % 2 == 0) {
      ours.push_back(our_setup_ms(root));
      peer.push_back(inotifywait_setup_ms(root));
    } else {
      peer.push_back(inotifywait_setup_ms(root));
      ours.push_back(our_setup_ms(root));
    }
  }
  print_setup("set-up", ours, peer);

  auto [sender, receiver] = tess::make_channel<tess::WatchMessage>();
  auto watcher = tess::create_watcher(root, {root / "tessaline"}, sender);
  Child inotifywait = Child::spawn({"inotifywait", "-m", "-r", root.string()});
  inotifywait.wait_for("Watches established");
  const double ours_cpu = own_cpu_seconds();
  const double peer_cpu = cpu_seconds(inotifywait.pid);
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const double ours_used = own_cpu_seconds() - ours_cpu;
  const double peer_used = cpu_seconds(inotifywait.pid) - peer_cpu;
  std::printf("  idle CPU over %d s: %.4f %% of a core | inotifywait %.4f %%\n", idle_seconds,
              100 * ours_used / idle_seconds, 100 * peer_used / idle_seconds);
  std::printf("  RSS of this process: %.1f MB | inotifywait %.1f MB\n", rss_kb(::getpid()) / 1024.0,
              rss_kb(inotifywait.pid) / 1024.0);
  inotifywait.stop();
}

// The watcher's settle in every configuration that the bench writes.
constexpr std::chrono::seconds kSettle = 1s;

fs::path write_config(const fs::path& base, const fs::path& root) {
  const fs::path config = base / "watch.toml";
  std::ofstream out(config);
  out << "form = \"watch\"\nroot = \"" << root.string() << "\"\nstate_dir = \""
      << (base / "state").string() << "\"\nmin_free = \"0\"\nmin_size = \"0\"\nsettle = \""
      << kSettle.count() << "s\"\ninventory = \"0 3 * * *\"\n[log]\nlevel = \"debug\"\n";
  return config;
}

// A JPEG of `size` (such as "1155x866") made by ImageMagick; false when
// `convert` is missing.
bool make_photo(const fs::path& photo, const std::string& size) {
  return std::system(("convert -seed 7 -size " + size +
                      " plasma:fractal -blur 0x1 -quality 90 " + photo.string())
                         .c_str()) == 0;
}

// Appends one byte at a time to `file` from `threads` threads, about
// `per_second` times a second in all, until stopped; counts the writes.
class Flood {
 public:
  Flood(const fs::path& file, int per_second, int threads) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, file, each = per_second / threads] { run(file, each); });
    }
  }
  ~Flood() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
  }
  double rate() const { return double(writes_) / (ms_between(start_, Clock::now()) / 1000); }

 private:
  void run(const fs::path& file, int per_second) {
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0644);
    if (fd < 0) return;
    for (long long written = 0; !stop_;) {
      int batch = 0;
      for (int i = 0; i < 1000; ++i) batch += ::write(fd, "x", 1) == 1;
      written += batch;
      writes_ += batch;
      std::this_thread::sleep_until(start_ + std::chrono::microseconds(written * 1'000'000 /
                                                                       per_second));
    }
    ::close(fd);
  }

  const Clock::time_point start_ = Clock::now();
  std::atomic<bool> stop_ = false;
  std::atomic<long long> writes_ = 0;
  std::vector<std::thread> threads_;
};

// Milliseconds from SIGTERM to the watcher's exit.
double stop_ms(Child& watcher) {
  const auto sent = Clock::now();
  watcher.stop();
  return ms_between(sent, Clock::now());
}

void flood_level(const fs::path& binary, const fs::path& base, int images) {
  std::printf("Flood (%s):\n", binary.c_str());
  const fs::path site = base / "flood";
  const fs::path root = site / "www";
  fs::create_directories(root / "logs");
  if (!make_photo(site / "photo.jpg", "1155x866")) {
    std::printf("  convert (ImageMagick) is needed for the flood figures; skipped\n");
    return;
  }
  for (int i = 0; i < images; ++i) {
    fs::copy_file(site / "photo.jpg", root / ("p" + std::to_string(i) + ".jpg"));
  }
  const std::vector<std::string> command = {binary.string(), "--config",
                                            write_config(site, root).string()};

  Flood flood(root / "logs" / "access.log", 500'000, 4);
  Child inotifywait = Child::spawn({"inotifywait", "-m", "-r", root.string()});
  inotifywait.wait_for("Watches established");
  const long peer_before = rss_kb(inotifywait.pid);
  Child watcher = Child::spawn(command);
  watcher.wait_for("watch.ready");
  const long before = rss_kb(watcher.pid);
  const auto started = Clock::now();
  long peak = before;
  while (!watcher.wait_for("watch.schedule", 1s)) {
    peak = std::max(peak, rss_kb(watcher.pid));
    if (Clock::now() - started > 1h) break;
  }
  peak = std::max(peak, rss_kb(watcher.pid));
  const double inventory_s = ms_between(started, Clock::now()) / 1000;
  const long peer_growth = rss_kb(inotifywait.pid) - peer_before;
  std::this_thread::sleep_for(1s);  // the loop takes what waited
  std::printf(
      "  %.0f writes/s for a %.1f s inventory of %d images: RSS growth %.1f MB (target < 64) "
      "| inotifywait %.1f MB\n",
      flood.rate(), inventory_s, images, (peak - before) / 1024.0, peer_growth / 1024.0);
  std::printf("  stop after the inventory, flood going on: %.1f ms (target < 250)\n",
              stop_ms(watcher));
  inotifywait.stop();

  // A stop while an inventory runs: without cache and records, it converts again.
  fs::remove_all(root / "tessaline");
  fs::remove_all(site / "state");
  Child again = Child::spawn(command);
  again.wait_for("run.start");
  std::this_thread::sleep_for(5s);
  std::printf("  stop 5 s into an inventory, flood going on: %.1f ms (target < 250)\n",
              stop_ms(again));
}

void binary_level(const fs::path& binary, const fs::path& base, const fs::path& root, int pairs,
                  int idle_seconds) {
  std::printf("Watcher (%s):\n", binary.c_str());
  const fs::path config = write_config(base, root);
  const std::vector<std::string> command = {binary.string(), "--config", config.string()};

  std::vector<double> ours, peer, idle_stops;
  for (int i = 0; i < pairs; ++i) {
    const auto start = Clock::now();
    Child watcher = Child::spawn(command);
    if (!watcher.wait_for("watch.ready")) {
      std::printf("  the watcher did not report watch.ready; skipped\n");
      watcher.stop();
      return;
    }
    ours.push_back(ms_between(start, Clock::now()));
    // A stop between turns, each at another moment of the loop's wait.
    watcher.wait_for("watch.schedule");
    std::this_thread::sleep_for(100ms + i * 50ms);
    idle_stops.push_back(stop_ms(watcher));
    peer.push_back(inotifywait_setup_ms(root));
  }
  print_setup("start to watch.ready", ours, peer);
  std::printf("  stop while idle: %.1f to %.1f ms, median %.1f ms over %d stops (target < 50)\n",
              *std::min_element(idle_stops.begin(), idle_stops.end()),
              *std::max_element(idle_stops.begin(), idle_stops.end()), median(idle_stops), pairs);

  Child watcher = Child::spawn(command);
  watcher.wait_for("watch.schedule");
  Child inotifywait = Child::spawn({"inotifywait", "-m", "-r", root.string()});
  inotifywait.wait_for("Watches established");
  const double ours_cpu = cpu_seconds(watcher.pid);
  const double peer_cpu = cpu_seconds(inotifywait.pid);
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  std::printf("  idle CPU over %d s: %.4f %% of a core (target < 0.1) | inotifywait %.4f %%\n",
              idle_seconds, 100 * (cpu_seconds(watcher.pid) - ours_cpu) / idle_seconds,
              100 * (cpu_seconds(inotifywait.pid) - peer_cpu) / idle_seconds);
  std::printf("  RSS: %.1f MB (target < 64) | inotifywait %.1f MB\n", rss_kb(watcher.pid) / 1024.0,
              rss_kb(inotifywait.pid) / 1024.0);
  inotifywait.stop();

  // Latency of one 1 MP JPEG, from its close to its WebP variant.
  const fs::path photo = base / "photo.jpg";
  if (!make_photo(photo, "1155x866")) {
    std::printf("  convert (ImageMagick) is needed for the latency figure; skipped\n");
    watcher.stop();
    return;
  }
  std::ifstream in(photo, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  fs::create_directories(root / "latency");
  std::vector<double> latency, encode;
  for (int i = 0; i < pairs; ++i) {
    const std::string name = "latency/p" + std::to_string(i) + ".jpg";
    const fs::path variant = root / "tessaline" / (name + ".webp");
    const auto closed = [&] {
      std::ofstream out(root / name, std::ios::binary);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      out.close();
      return Clock::now();
    }();
    while (!fs::exists(variant) && Clock::now() - closed < 30s) {
      watcher.drain();
      std::this_thread::sleep_for(1ms);
    }
    latency.push_back(ms_between(closed + kSettle, Clock::now()));
    const auto start = Clock::now();
    std::system(
        ("cwebp -quiet -mt -q 80 " + photo.string() + " -o " + (base / "cwebp.webp").string())
            .c_str());
    encode.push_back(ms_between(start, Clock::now()));
  }
  std::printf(
      "  close to WebP variant minus settle: %.1f ms | cwebp %.1f ms | difference %.1f ms "
      "(median of %d; target <= 50)\n",
      median(latency), median(encode), median(latency) - median(encode), pairs);
  watcher.stop();
}

// The tree of `images` copies of `photo`, 100 a directory.
void copy_tree(const fs::path& photo, const fs::path& tree, int images) {
  for (int i = 0; i < images; ++i) {
    const fs::path dir = tree / ("d" + std::to_string(i / 100));
    fs::create_directories(dir);
    fs::copy_file(photo, dir / ("p" + std::to_string(i) + ".jpg"));
  }
}

void moved_level(const fs::path& binary, const fs::path& base, int images) {
  std::printf("Directory moved in (%s):\n", binary.c_str());
  const fs::path site = base / "moved";
  const fs::path root = site / "www";
  const fs::path outside = site / "incoming";
  const fs::path inside = root / "incoming";
  fs::create_directories(root);
  if (!make_photo(site / "photo.jpg", "480x360")) {
    std::printf("  convert (ImageMagick) is needed for the moved-in figure; skipped\n");
    return;
  }
  copy_tree(site / "photo.jpg", outside, images);
  const std::vector<std::string> command = {
      binary.string(), "--config", write_config(site, root).string(), "--jobs",
      std::to_string(std::max(1u, std::thread::hardware_concurrency()))};

  // The tree already in the root, converted by the start inventory.
  fs::rename(outside, inside);
  const auto start = Clock::now();
  Child inventory = Child::spawn(command);
  inventory.wait_for("run.summary", 1h);
  const double inventory_ms = ms_between(start, Clock::now());
  inventory.stop();
  fs::rename(inside, outside);
  fs::remove_all(root / "tessaline");
  fs::remove_all(site / "state");

  // The same tree moved in once the start inventory of the empty root is over.
  Child watcher = Child::spawn(command);
  watcher.wait_for("watch.schedule");
  const auto moved = Clock::now();
  fs::rename(outside, inside);
  int converted = 0;
  while (converted < images && watcher.wait_for("convert.done")) ++converted;
  const double moved_ms = ms_between(moved + kSettle, Clock::now());
  watcher.stop();
  std::printf(
      "  %d images: rename to the last variant minus settle %.0f ms (%d converted) | start "
      "inventory %.0f ms | ratio %.2f\n",
      images, moved_ms, converted, inventory_ms, moved_ms / inventory_ms);
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv, kUsage);
  int dirs = 10'000, pairs = 5, idle_seconds = 60, flood_images = 300, moved_images = 2'000;
  std::optional<fs::path> binary;
  while (const char* next = args.next()) {
    const std::string_view flag = next;
    if (flag == "--dirs")
      dirs = args.number(flag, 1);
    else if (flag == "--pairs")
      pairs = args.number(flag, 1);
    else if (flag == "--idle-seconds")
      idle_seconds = args.number(flag, 0);
    else if (flag == "--flood-images")
      flood_images = args.number(flag, 1);
    else if (flag == "--moved-images")
      moved_images = args.number(flag, 1);
    else if (flag == "--binary")
      binary = fs::absolute(args.value(flag));
    else
      args.fail("unknown argument", flag);
  }
  const fs::path base = fs::temp_directory_path() / ("watch-bench-" + std::to_string(::getpid()));
  bench::supervise(base);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as soon as it is measured
  const fs::path root = base / "site";
  make_tree(root, dirs);
  std::printf("Tree of %d directories under %s\n", dirs, root.c_str());
  notifier_level(root, pairs, idle_seconds);
  if (binary) binary_level(*binary, base, root, pairs, idle_seconds);
  if (binary) flood_level(*binary, base, flood_images);
  if (binary) moved_level(*binary, base, moved_images);
  return 0;
}

/*
 * Counts the CPUs in the affinity mask and lowers that count to the tightest cgroup CPU quota
 * found. The quota search first asks for the process's v2 cgroup path, then for its v1 path, and
 * climbs from that directory to the root with a reader suited to the hierarchy. Texts become
 * numbers and then whole processors, and an empty optional at any stage means "no limit known
 * here". Nothing is cached, so each call reads /proc and /sys again.
 */
#include "codec/processors.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tess {

namespace {

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The whole text must be a number once trailing newlines and blanks are gone, so "100000\n" gives
// 100000 while "max" gives none.
std::optional<int64_t> parse_integer(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Processors for a quota of quota microseconds per period, rounded up.
std::optional<uint32_t> processors_for(int64_t quota, int64_t period) {
  // A v1 quota of -1 means unlimited and ends here as no quota.
  if (quota <= 0 || period <= 0) return std::nullopt;
  // Adding period - 1 rounds up: 50000 per 100000 gives 149999 / 100000 = 1, never 0.
  return static_cast<uint32_t>(std::min<int64_t>((quota + period - 1) / period, UINT32_MAX));
}

// The cgroup path of this process for the v2 hierarchy ("0::/path") or for
// the v1 controller "cpu".
std::optional<std::string> cgroup_path(bool v2) {
  auto text = read_text("/proc/self/cgroup");
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    const size_t first = line.find(':');
    const size_t second = line.find(':', first + 1);
    // When the first colon is absent, first + 1 wraps to 0, so the second search is still well
    // defined and both results can be tested together.
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    // The added commas make the match cover a whole name: "cpu,cpuacct" matches, "cpuset" does
    // not.
    const bool matches = v2 ? line.compare(0, first, "0") == 0 && controllers.empty()
                            : ("," + controllers + ",").find(",cpu,") != std::string::npos;
    if (matches) return line.substr(second + 1);
  }
  return std::nullopt;
}

// The smallest quota of the cgroup at base + path and of its ancestors.
template <typename ReadQuota>
std::optional<uint32_t> lowest_quota(const std::string& base, std::string path,
                                     ReadQuota read_quota) {
  std::optional<uint32_t> lowest;
  while (true) {
    if (auto quota = read_quota(base + path)) lowest = std::min(lowest.value_or(*quota), *quota);
    if (path.empty() || path == "/") break;
    const size_t slash = path.rfind('/');
    // "/a/b" becomes "/a" and then "/", and a path without a slash also becomes "/", so the loop
    // ends.
    path = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
  }
  return lowest;
}

std::optional<uint32_t> cgroup_quota() {
  if (auto path = cgroup_path(true)) {
    auto quota = lowest_quota("/sys/fs/cgroup", *path, [](const std::string& dir) {
      auto text = read_text(dir + "/cpu.max");
      return text ? quota_processors(*text) : std::nullopt;
    });
    // Without a v2 quota the v1 files are still tried, as a host can mount both hierarchies.
    if (quota) return quota;
  }
  if (auto path = cgroup_path(false)) {
    return lowest_quota("/sys/fs/cgroup/cpu", *path,
                        [](const std::string& dir) -> std::optional<uint32_t> {
      auto quota = read_text(dir + "/cpu.cfs_quota_us");
      auto period = read_text(dir + "/cpu.cfs_period_us");
      if (!quota || !period) return std::nullopt;
      auto q = parse_integer(*quota);
      auto p = parse_integer(*period);
      return q && p ? processors_for(*q, *p) : std::nullopt;
    });
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint32_t> quota_processors(std::string_view cpu_max) {
  const size_t blank = cpu_max.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  auto quota = parse_integer(cpu_max.substr(0, blank));
  auto period = parse_integer(cpu_max.substr(blank + 1));
  return quota && period ? processors_for(*quota, *period) : std::nullopt;
}

uint32_t available_processors() {
  uint32_t count = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    count = static_cast<uint32_t>(CPU_COUNT(&set));
  } else {
    count = std::thread::hardware_concurrency();
  }
  try {
    // A count of 0 means the CPUs are unknown, so the quota is taken alone; a minimum would keep
    // the 0.
    if (auto quota = cgroup_quota()) count = count == 0 ? *quota : std::min(count, *quota);
  } catch (const std::exception&) {
    // An unreadable cgroup leaves the affinity count.
  }
  return std::max<uint32_t>(count, 1);
}

}  // namespace tess

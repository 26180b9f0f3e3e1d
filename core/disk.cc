/*
 * Turns volume facts and free-byte readings into decisions: whether conversions may go on, and
 * whether a path may be used. check_free_space compares a reading with the monitor's minimum and
 * logs only when the shared low flag changes, so repeated calls in the same state stay quiet.
 * classify_volume passes the facts to the classifier for the given platform, and
 * require_local_filesystem probes a path and turns a network result into an error.
 */
#include "core/disk.h"

#include <cstdio>

#include "core/config/values.h"
#include "core/log/events.h"

namespace tess {
namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = kKiB * 1024;
constexpr uint64_t kGiB = kMiB * 1024;

// Logs the event of a state change; `free` is absent when it cannot be read.
void log_disk_event(Logger& logger, const DiskMonitor& monitor, bool low,
                    std::optional<uint64_t> free) {
  // `low` is set only when a reading exists, so `free` can be dereferenced in this branch.
  if (low) {
    log_to(logger, events::kDiskLow,
           {{"free", *free}, {"min_free", size_text(monitor.min_free)}},
           "free space " + human_size(*free) + " below min_free " + size_text(monitor.min_free) +
               "; conversions stop and originals are served");
    return;
  }
  if (free) {
    log_to(logger, events::kDiskOk, {{"free", *free}},
           "free space " + human_size(*free) + " is back above min_free; conversions resume");
  } else {
    // Not "0 KB": nobody knows how much is free.
    log_to(logger, events::kDiskOk, {{"free", nullptr}},
           "free space of " + monitor.free_path.string() + " cannot be read; conversions resume");
  }
}

}  // namespace

FileSystemKind classify_volume(Platform platform, const VolumeFacts& facts) {
  switch (platform) {
    case Platform::Linux:
      return classify_linux_volume(facts);
    case Platform::FreeBSD:
    case Platform::MacOs:
      return classify_bsd_volume(facts);
    case Platform::Windows:
      return classify_windows_drive(facts.drive_type);
    case Platform::Other:
      break;
  }
  return {FileSystemCategory::Unknown, "unsupported platform"};
}

DiskMonitor new_disk_monitor(const Config& config) {
  DiskMonitor monitor;
  monitor.free_path = config.cache_dir;
  monitor.min_free = config.min_free;
  return monitor;
}

std::optional<uint64_t> current_free_bytes(const DiskMonitor& monitor) {
  return query_free_bytes(monitor.free_path);
}

bool check_free_space(const DiskMonitor& monitor, Logger& logger, const FreeBytesSource& source) {
  // With the guard off, the volume is not measured and the flag keeps its value.
  if (monitor.min_free == 0) return true;
  const std::optional<uint64_t> free = source(monitor.free_path);
  const bool low = free && *free < monitor.min_free;
  // Writing the new state and fetching the old one is a single atomic step. When several threads
  // see the same change, only the one that flips the flag logs it.
  const bool was_low = monitor.low->exchange(low);
  if (low != was_low) log_disk_event(logger, monitor, low, free);
  return !low;
}

// Rounds for reading, unlike size_text, which keeps whole units: 1610612736 bytes become "1.5 GB"
// here and "1536MB" there.
std::string human_size(uint64_t bytes) {
  char buffer[64];
  const double x = static_cast<double>(bytes);
  if (bytes >= kGiB) {
    std::snprintf(buffer, sizeof buffer, "%.1f GB", x / static_cast<double>(kGiB));
  } else if (bytes < kMiB) {
    std::snprintf(buffer, sizeof buffer, "%.0f KB", x / static_cast<double>(kKiB));
  } else {
    std::snprintf(buffer, sizeof buffer, "%.1f MB", x / static_cast<double>(kMiB));
  }
  return buffer;
}

Status require_local_kind(const std::filesystem::path& path, const FileSystemKind& kind) {
  // An unknown kind passes too, so a failed probe does not block the directory.
  if (kind.category != FileSystemCategory::Network) return {};
  return std::unexpected(CoreError::unsupported_file_system(
      path.string() + " is on a network file system (" + kind.description +
      "). tessaline keeps its metadata in LMDB, which needs a local file system; use a local "
      "cache directory"));
}

Status require_local_filesystem(const std::filesystem::path& path) {
  return require_local_kind(path, probe_filesystem(path));
}

}  // namespace tess

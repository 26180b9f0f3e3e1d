// The two guards on a site's volumes: the free-space guard, which stops
// conversions while the cache directory's volume has less than min_free
// bytes free, and the file-system probe, which refuses a cache or state
// directory on a network file system.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/config.h"
#include "core/error.h"
#include "core/log/logger.h"
#include "core/platform.h"

namespace tess {

enum class FileSystemCategory : uint8_t { Local = 0, Network = 1, Unknown = 2 };

struct FileSystemKind {
  FileSystemCategory category = FileSystemCategory::Unknown;
  std::string description;  // the file-system or drive type, or why it is unknown
  bool operator==(const FileSystemKind&) const = default;
};

// What the system says about the volume that holds a path; each platform
// fills the part it has.
struct VolumeFacts {
  uint64_t magic = 0;      // Linux: statfs f_type
  std::string type_name;   // Linux: the mount's type ("nfs4", "fuse.sshfs"); BSD: f_fstypename
  bool local_flag = true;  // FreeBSD, macOS: MNT_LOCAL
  uint32_t drive_type = 0; // Windows: GetDriveTypeW
};

// The category of a volume from the facts the platform reports.
FileSystemKind classify_volume(Platform platform, const VolumeFacts& facts);

// The free-space guard of a site; copies share the low flag.
struct DiskMonitor {
  std::filesystem::path free_path;  // whose volume is measured: cache_dir
  uint64_t min_free = 0;            // 0 switches the guard off
  std::shared_ptr<std::atomic<bool>> low = std::make_shared<std::atomic<bool>>(false);
};

DiskMonitor new_disk_monitor(const Config& config);

// Bytes available to the caller on the volume holding the path (its nearest
// existing ancestor when it does not exist); none when it cannot be read.
std::optional<uint64_t> query_free_bytes(const std::filesystem::path& path);
std::optional<uint64_t> current_free_bytes(const DiskMonitor& monitor);

using FreeBytesSource = std::function<std::optional<uint64_t>(const std::filesystem::path&)>;

// True when conversions may go on. Logs "disk.low" when free space falls
// below min_free and "disk.ok" when it is back; a reading that fails counts
// as enough.
bool check_free_space(const DiskMonitor& monitor, Logger& logger,
                      const FreeBytesSource& source = query_free_bytes);

// "5.0 GB", "1.5 MB", "2 KB": a free-byte count for people.
std::string human_size(uint64_t bytes);

// The kind of the volume holding the path (its nearest existing ancestor).
FileSystemKind probe_filesystem(const std::filesystem::path& path);

// Refuses a path on a network file system; local and unknown volumes pass.
Status require_local_filesystem(const std::filesystem::path& path);
// The refusal for a path whose volume is of the given kind, if it is one.
Status require_local_kind(const std::filesystem::path& path, const FileSystemKind& kind);

// Platform layers behind classify_volume.
FileSystemKind classify_linux_volume(const VolumeFacts& facts);
FileSystemKind classify_bsd_volume(const VolumeFacts& facts);
FileSystemKind classify_windows_drive(uint32_t drive_type);

}  // namespace tess

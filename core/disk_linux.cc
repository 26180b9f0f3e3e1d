// Free space and file-system kinds from the Linux kernel: statvfs for the
// bytes available to the caller, statfs magic numbers and the mount table
// for the kind of a volume.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/disk.h"
#include "core/saturating.h"

namespace fs = std::filesystem;

namespace tess {
namespace {

struct NamedMagic {
  uint64_t magic;
  std::string_view name;
};

// Kernel file systems whose data lives on another machine.
constexpr std::array<NamedMagic, 12> kNetworkMagics = {{
    {0x6969, "nfs"},
    {0x517B, "smb"},
    {0xFF534D42, "cifs"},
    {0xFE534D42, "smb2"},
    {0x01021997, "9p"},
    {0x00C36400, "ceph"},
    {0x5346414F, "afs"},
    {0x6B414653, "afs"},
    {0x73757245, "coda"},
    {0x564C, "ncp"},
    {0x0BD00BD0, "lustre"},
    {0x47504653, "gpfs"},
}};

constexpr uint64_t kFuseMagic = 0x65735546;

// Mount types, FUSE subtypes included, that reach across the network.
constexpr std::array<std::string_view, 30> kNetworkTypes = {
    "nfs",      "nfs4",     "cifs",    "smb3",      "smbfs",    "smb2",     "9p",
    "ceph",     "afs",      "coda",    "ncpfs",     "lustre",   "gpfs",     "glusterfs",
    "davfs",    "sshfs",    "rclone",  "s3fs",      "gcsfuse",  "ceph-fuse", "curlftpfs",
    "smbnetfs", "juicefs",  "goofys",  "blobfuse",  "blobfuse2", "mfs",     "lizardfs",
    "afpfs",    "webdav",
};

bool is_network_type(std::string_view type) {
  if (type.starts_with("fuse.")) type.remove_prefix(5);
  for (const std::string_view name : kNetworkTypes) {
    if (type == name) return true;
  }
  return false;
}

// Undoes the octal escapes (\040 for a space) of the mount table.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    const std::string_view digits = field.substr(i + 1, 3);
    if (field[i] == '\\' && digits.size() == 3 &&
        digits.find_first_not_of("01234567") == std::string_view::npos) {
      out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The type of the mount whose device is `dev` in /proc/self/mountinfo; the
// last such line wins, as a later mount covers an earlier one.
std::string mount_type_of(dev_t dev) {
  std::ifstream table("/proc/self/mountinfo");
  const std::string wanted = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  std::string type;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, device;
    fields >> id >> parent >> device;
    if (device != wanted) continue;
    const size_t separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream rest(line.substr(separator + 3));
    std::string fstype;
    rest >> fstype;
    type = unescape_mount_field(fstype);
  }
  return type;
}

fs::path existing_dir(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  return find_existing_ancestor(ec ? path : absolute);
}

}  // namespace

FileSystemKind classify_linux_volume(const VolumeFacts& facts) {
  for (const NamedMagic& known : kNetworkMagics) {
    if (facts.magic == known.magic) {
      return {FileSystemCategory::Network,
              facts.type_name.empty() ? std::string(known.name) : facts.type_name};
    }
  }
  if (is_network_type(facts.type_name)) return {FileSystemCategory::Network, facts.type_name};
  if (!facts.type_name.empty()) return {FileSystemCategory::Local, facts.type_name};
  if (facts.magic == kFuseMagic) return {FileSystemCategory::Local, "fuse"};
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "magic 0x%llx", static_cast<unsigned long long>(facts.magic));
  return {FileSystemCategory::Local, buffer};
}

std::optional<uint64_t> query_free_bytes(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(existing_dir(path).c_str(), &st) != 0) return std::nullopt;
  return saturating_mul(st.f_bavail, st.f_frsize);
}

FileSystemKind probe_filesystem(const fs::path& path) {
  const fs::path dir = existing_dir(path);
  struct statfs fs_info {};
  struct stat st {};
  if (::statfs(dir.c_str(), &fs_info) != 0 || ::stat(dir.c_str(), &st) != 0) {
    return {FileSystemCategory::Unknown, "statfs failed: " + os_error_text(errno)};
  }
  VolumeFacts facts;
  facts.magic = static_cast<uint64_t>(static_cast<uint32_t>(fs_info.f_type));
  facts.type_name = mount_type_of(st.st_dev);
  return classify_linux_volume(facts);
}

}  // namespace tess

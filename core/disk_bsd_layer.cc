// The volume kinds of FreeBSD and macOS from what statfs reports there: the
// file-system type name and the MNT_LOCAL flag.
#include <array>

#include "core/disk.h"

namespace tess {
namespace {

// Type names of remote file systems on FreeBSD and macOS.
constexpr std::array<std::string_view, 9> kNetworkTypes = {
    "nfs", "smbfs", "afpfs", "webdav", "cifs", "ftp", "fusefs.sshfs", "macfuse.sshfs", "p9fs",
};

}  // namespace

FileSystemKind classify_bsd_volume(const VolumeFacts& facts) {
  for (const std::string_view name : kNetworkTypes) {
    if (facts.type_name == name) return {FileSystemCategory::Network, facts.type_name};
  }
  if (!facts.local_flag) {
    return {FileSystemCategory::Network,
            facts.type_name.empty() ? std::string("not local") : facts.type_name};
  }
  if (facts.type_name.empty()) return {FileSystemCategory::Unknown, "no file-system type"};
  return {FileSystemCategory::Local, facts.type_name};
}

}  // namespace tess

// The volume kinds of Windows from the drive type of the volume root
// (GetDriveTypeW).
#include <string>

#include "core/disk.h"

namespace tess {

FileSystemKind classify_windows_drive(uint32_t drive_type) {
  switch (drive_type) {
    case 2:
      return {FileSystemCategory::Local, "removable"};
    case 3:
      return {FileSystemCategory::Local, "fixed"};
    case 4:
      return {FileSystemCategory::Network, "remote"};
    case 6:
      return {FileSystemCategory::Local, "ramdisk"};
    default:
      return {FileSystemCategory::Unknown, "drive type " + std::to_string(drive_type)};
  }
}

}  // namespace tess

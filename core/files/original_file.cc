/*
 * Opens an original, tells where it lies and reads it, all from the descriptor held in OpenFile.
 * The path is resolved once, in open_regular_file; opened_file_inside asks /proc about the
 * descriptor, and read_open_file takes the path for its messages only.
 */
#include "core/files/original_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <string>
#include <utility>

#include "core/config/path_text.h"
#include "core/platform.h"

namespace tess {
namespace fs = std::filesystem;

namespace {

// A static inside the function exists from its first use, whatever the order in which other
// statics are initialised.
std::function<void(const fs::path&)>& before_open_hook() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}

}  // namespace

void set_before_open_hook(std::function<void(const fs::path&)> hook) {
  before_open_hook() = std::move(hook);
}

Result<OpenFile> open_regular_file(const fs::path& path) {
  if (const auto& hook = before_open_hook()) hook(path);
  // Non-blocking, so that a FIFO put in an original's place cannot hang us.
  FileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(CoreError::io(display_path(path), errno));
  const auto stat = read_descriptor_stat(fd.get());
  if (!stat) {
    return std::unexpected(CoreError::io_message(display_path(path), "not a regular file"));
  }
  // Non-blocking mode was needed for the open alone; the descriptor is handed on in blocking mode.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(CoreError::io(display_path(path), errno));
  }
  return OpenFile{std::move(fd), *stat};
}

Result<bool> opened_file_inside(const OpenFile& file, const fs::path& root) {
  const std::string link = "/proc/self/fd/" + std::to_string(file.handle.get());
  std::array<char, PATH_MAX + 1> target{};
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  if (length < 0) return std::unexpected(CoreError::io(link, errno));
  // readlink cuts a long path without an error and adds no terminator, so a full buffer may hold
  // only part of the path and is refused.
  if (static_cast<size_t>(length) >= target.size()) {
    return std::unexpected(CoreError::io(link, ENAMETOOLONG));
  }
  const std::string_view resolved(target.data(), static_cast<size_t>(length));
  // For a descriptor without a path the kernel gives text such as "pipe:[5]", which does not start
  // with a slash.
  return resolved.starts_with('/') && path_inside(fs::path(resolved), root);
}

Result<LargeString> read_open_file(const OpenFile& file, const fs::path& path) {
  // Read straight into the string, with room for one byte more than the size
  // at the open, so that the end is seen without growing it; a file that grew
  // since doubles the room.
  LargeString bytes;
  size_t length = 0;
  int error = 0;
  bool ended = false;
  // With 6 bytes at the open the room is 7; if the file has 58 by now, it goes 7, 14, 28, 56, 112,
  // and the end is seen in the last. The extra byte also keeps the room of an empty file at 1, as
  // 0 could not be doubled.
  for (size_t room = static_cast<size_t>(file.stat.size) + 1; !ended; room = 2 * room) {
    // The bytes read in earlier rounds are kept when the string grows, so reading goes on at
    // length.
    bytes.resize_and_overwrite(room, [&](char* data, size_t size) {
      while (length < size) {
        // pread leaves the descriptor's own offset alone, so the same file can be read again from
        // its start.
        const ssize_t got = ::pread(file.handle.get(), data + length, size - length,
                                    static_cast<off_t>(length));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          error = got < 0 ? errno : 0;
          ended = true;
          break;
        }
        length += static_cast<size_t>(got);
      }
      return length;
    });
  }
  if (error != 0) return std::unexpected(CoreError::io(display_path(path), error));
  return bytes;
}

}  // namespace tess

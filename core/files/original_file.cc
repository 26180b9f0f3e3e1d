#include "core/files/original_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <utility>

#include "core/config/path_text.h"
#include "core/platform.h"

namespace tess {
namespace fs = std::filesystem;

namespace {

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
  if (static_cast<size_t>(length) >= target.size()) {
    return std::unexpected(CoreError::io(link, ENAMETOOLONG));
  }
  const std::string_view resolved(target.data(), static_cast<size_t>(length));
  return resolved.starts_with('/') && path_inside(fs::path(resolved), root);
}

Result<std::string> read_open_file(const OpenFile& file, const fs::path& path) {
  std::string bytes;
  bytes.reserve(static_cast<size_t>(file.stat.size));
  std::array<char, 1 << 16> buffer;
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(file.handle.get(), buffer.data(), buffer.size(), offset);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CoreError::io(display_path(path), errno));
    }
    bytes.append(buffer.data(), static_cast<size_t>(got));
    offset += got;
  }
  return bytes;
}

}  // namespace tess

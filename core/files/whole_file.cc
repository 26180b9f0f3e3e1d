/*
 * Reads and writes files with plain POSIX calls and classifies what is at a path. write_file_bytes
 * opens, lets write_fd do the writing, then sets the mode and closes. The looks differ in whether
 * they follow a link at the end: entry_type uses lstat, while regular_file_gone and file_mode_of
 * use stat.
 */
#include "core/files/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/config/path_text.h"

namespace tess {
namespace fs = std::filesystem;

Result<std::optional<std::string>> read_file_text(const fs::path& path) {
  // Without blocking: a FIFO planted at the path would wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Only a missing file is none; a path below a regular file gives ENOTDIR and is an error.
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(CoreError::io(path.string(), errno));
  }
  struct stat info{};
  // The type is taken from the descriptor, so it is that of the very file read below. A directory
  // can be opened for reading too and is refused here.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(CoreError::io_message(path.string(), "not a regular file"));
  }
  std::string text;
  std::array<char, 16384> buffer;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(CoreError::io(path.string(), error));
    }
    text.append(buffer.data(), static_cast<size_t>(got));
  }
  ::close(fd);
  return text;
}

Status write_fd(int fd, const fs::path& path, std::string_view bytes) {
  // A write may take fewer bytes than it was given: if 4 of 10 are taken, the next round offers
  // the other 6. Empty input makes no call.
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CoreError::io(path.string(), errno));
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

Status write_file_bytes(const fs::path& path, int open_flags, FileMode mode, std::string_view bytes,
                        std::optional<FileMode> exact_mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | open_flags, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(CoreError::io(path.string(), errno));
  Status written = write_fd(fd, path, bytes);
  // Set after the writing, since a write can clear the setuid and setgid bits, and by fchmod,
  // which the umask does not touch.
  if (written && exact_mode && ::fchmod(fd, static_cast<mode_t>(*exact_mode & 07777)) != 0) {
    written = std::unexpected(CoreError::io(path.string(), errno));
  }
  // Some file systems report a failed write only at the close. An earlier error is kept in
  // preference to this one.
  if (::close(fd) != 0 && written) written = std::unexpected(CoreError::io(path.string(), errno));
  return written;
}

Result<bool> remove_if_exists(const fs::path& file) {
  // unlink does not remove directories, so one at the path is an error.
  if (::unlink(file.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(CoreError::io(file.string(), errno));
}

EntryType entry_type(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return EntryType::None;
  if (S_ISLNK(st.st_mode)) return EntryType::Link;
  if (S_ISREG(st.st_mode)) return EntryType::Regular;
  if (S_ISDIR(st.st_mode)) return EntryType::Directory;
  return EntryType::Other;
}

bool entry_exists(const fs::path& path) { return entry_type(path) != EntryType::None; }

Result<bool> regular_file_gone(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return !S_ISREG(st.st_mode);
  // ENOTDIR means that a parent in the path is not a directory, so no file can be below it. A
  // dangling link gives ENOENT and counts as gone as well.
  if (errno == ENOENT || errno == ENOTDIR) return true;
  return std::unexpected(CoreError::io(display_path(path), errno));
}

std::optional<FileMode> file_mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The mask drops the file type: 0100644 becomes 0644.
  return FileMode(st.st_mode & 07777);
}

}  // namespace tess

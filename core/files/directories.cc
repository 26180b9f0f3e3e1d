/*
 * Creates, examines and removes directories through POSIX calls, setting mode and group on an open
 * descriptor and not on the name. create_dirs walks up to the first level that exists, makes the
 * missing ones from the top down and hands each to apply_mode_and_group. Failures come back as
 * values: a CoreError with path and errno, or just false or none.
 */
#include "core/files/directories.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/config/path_text.h"
#include "core/files/file_handle.h"

namespace tess {
namespace fs = std::filesystem;

DirOptions state_dir_options() { return DirOptions{std::nullopt, 0660, 02770}; }

Status create_dirs(const fs::path& dir, const DirOptions& options) {
  struct stat info{};
  if (::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  fs::path clean = dir.lexically_normal();
  // A trailing slash leaves an empty file name: "a/b/" becomes "a/b", so that the walk does not
  // list the last level twice.
  if (!clean.has_filename() && clean.has_parent_path()) clean = clean.parent_path();
  std::vector<fs::path> missing;
  for (fs::path current = clean; !current.empty(); current = current.parent_path()) {
    if (::lstat(current.c_str(), &info) == 0) break;
    missing.push_back(current);
    // The root is its own parent; without this stop the walk would not end there.
    if (current.parent_path() == current) break;
  }
  // The list runs from the deepest level up, so it is read backwards: with only /x there, /x/a/b
  // is listed as b, a and made as a, b.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Private to the owner until the group and the final mode are set below.
    if (::mkdir(it->c_str(), 0700) != 0) {
      // Another creator came first; the mode and group of its directory are left as they are.
      if (errno == EEXIST) continue;
      return std::unexpected(CoreError::io(it->string(), errno));
    }
    // O_NOFOLLOW makes the open fail if a link has taken the new directory's place since mkdir.
    const int fd = ::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(CoreError::io(it->string(), errno));
    Status status = apply_mode_and_group(fd, *it, options.dir_mode, options.group);
    ::close(fd);
    if (!status) return status;
  }
  return {};
}

std::optional<CoreError> dangling_link_error(const fs::path& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return std::nullopt;
  // Only ENOENT counts as dangling; a loop of links, for one, gives ELOOP and so none.
  if (::stat(path.c_str(), &info) == 0 || errno != ENOENT) return std::nullopt;
  std::error_code error;
  const fs::path target = fs::read_symlink(path, error);
  if (error) return std::nullopt;
  // A relative target counts from the link's own directory: /s/link to ../t is shown as /t.
  const fs::path shown =
      target.is_absolute() ? target : (path.parent_path() / target).lexically_normal();
  return CoreError::io_message(display_path(path),
                               "a link to " + display_path(shown) + ", which does not exist");
}

Status apply_mode_and_group(int fd, const fs::path& path, FileMode mode,
                            std::optional<uint32_t> group) {
  // An owner of -1 tells fchown to leave the owner unchanged.
  if (group && ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(*group)) != 0) {
    return std::unexpected(CoreError::io(path.string(), errno));
  }
  // After fchown: changing the group clears the setgid bit.
  if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) {
    return std::unexpected(CoreError::io(path.string(), errno));
  }
  return {};
}

std::optional<Ownership> directory_ownership(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return Ownership{st.st_uid, st.st_gid, FileMode(st.st_mode & 07777)};
}

bool set_directory_ownership(const fs::path& dir, const Ownership& ownership) {
  const FileHandle handle(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (handle.get() < 0) return false;
  // The mode goes last, because a change of owner or group can clear the setuid and setgid bits.
  return ::fchown(handle.get(), ownership.uid, ownership.gid) == 0 &&
         ::fchmod(handle.get(), static_cast<mode_t>(ownership.mode)) == 0;
}

bool remove_empty_dir(const fs::path& dir) { return ::rmdir(dir.c_str()) == 0; }

Result<bool> remove_tree(const fs::path& dir) {
  std::error_code error;
  const auto removed = fs::remove_all(dir, error);
  if (error) return std::unexpected(CoreError::io(display_path(dir), error.value()));
  // remove_all counts what it removed and gives 0, without an error, for a missing path.
  return removed != 0;
}

}  // namespace tess

// The cache tree, changed only through directories opened without following
// a link, so that nothing outside it is ever created, changed or removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/files/atomic_write.h"
#include "core/files/directories.h"

namespace tess {

// Each function takes the tree's `base` (a TreeBase, below: followed when it
// is a link, as the configured directory) and a path inside it, and opens every component
// below the base with openat and O_NOFOLLOW | O_DIRECTORY, so that nothing is
// ever created, changed or removed outside the tree. A link met on the way is
// the I/O error "{path}: a symbolic link inside the cache, not followed";
// a path not inside the base is an I/O error too.

// The device and inode of a directory.
struct DirIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const DirIdentity&) const = default;
};
// Those of the directory the path names now, links followed; none when it
// names no directory.
std::optional<DirIdentity> directory_identity(const std::filesystem::path& path);

// The base of such a tree. Made from a plain path, it is whatever directory
// the path names. Pinned, it stands for the directory the path named then
// (through a link, when it was one): the functions below refuse it once the
// path names another directory or has become a link ("{base}: another
// directory or a link in place of the cache directory, not used"), and when
// it is gone they make it again only as a real directory of this process's
// user, reached without a link, to which the pin then moves. Copies share
// the pin.
class TreeBase {
 public:
  TreeBase() = default;
  TreeBase(std::filesystem::path path);  // NOLINT(google-explicit-constructor)
  // Pins the directory the path names now. When it names none, the I/O error
  // gives the reason: a link whose target does not exist (dangling_link_error),
  // "Not a directory" for something else, or what stat met.
  static Result<TreeBase> pinned(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  // What the path names now: no directory, the pinned one (any directory
  // for a base without a pin), or another directory or a new link.
  enum class Look { Missing, Pinned, Other };
  Look look() const;

  struct Pin {
    DirIdentity identity;
    bool link = false;  // the path was a link to the directory
  };
  // The pinned directory; none for a base without a pin.
  std::optional<Pin> pin() const;
  // Moves the pin to a real directory this process made in the base's place.
  void repin(DirIdentity identity) const;

 private:
  struct Shared;
  std::filesystem::path path_;
  std::shared_ptr<Shared> shared_;
};

// Creates the missing directories from the base down to `dir`, each with the
// options' mode and group; the base itself is made with create_dirs when it
// is missing.
Status create_dirs_below(const TreeBase& base, const std::filesystem::path& dir,
                         const DirOptions& options);

// write_atomic of `target`, whose parent directory must exist: the temporary
// file and the rename both happen in the parent opened without links.
Status write_atomic_below(const TreeBase& base, const std::filesystem::path& target,
                          const WriteOptions& options);

// Removes a file (or a link, itself): true when it was removed, false when it
// was not there (a missing directory on the way, or a name too long to exist).
Result<bool> remove_file_below(const TreeBase& base,
                               const std::filesystem::path& file);

// Removes `file` when it is a regular file (not a link) whose status last
// changed (st_ctime) before `cutoff`: true when it was removed.
Result<bool> remove_file_older_below(const TreeBase& base,
                                     const std::filesystem::path& file,
                                     std::chrono::system_clock::time_point cutoff);

// Removes `dir` and then each parent while it is empty, stopping below the
// base (the stop directory, never removed). Best effort: the first directory
// that is not empty or cannot be removed ends it silently.
void remove_empty_dirs_below(const TreeBase& base, const std::filesystem::path& dir);

// Removes the emptied directories of the tree at `dir`, deepest first, and
// then the parents they leave empty up to the base, never through a link.
// Directories that still hold files stay; failures are passed over.
void remove_empty_tree_below(const TreeBase& base, const std::filesystem::path& dir);

// The base joined with the "/"-separated relative path when every component
// below the base is a real directory (no link); none otherwise.
std::optional<std::filesystem::path> directory_below(const std::filesystem::path& base,
                                                     std::string_view relative);

// Sets the modification time of a file in the tree, leaving its access time;
// a link at the end has its own time set, its target is left alone.
Status set_mtime_below(const TreeBase& base, const std::filesystem::path& file,
                       std::chrono::system_clock::time_point mtime);

}  // namespace tess

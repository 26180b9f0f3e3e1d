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
#include "core/files/file_handle.h"

namespace tess {

// Each function takes the tree's `base` (a TreeBase, below: followed when it
// is a link, as the configured directory) and a path inside it, and opens every component
// below the base with openat and O_NOFOLLOW | O_DIRECTORY, so that nothing is
// ever created, changed or removed outside the tree. A link met on the way is
// the I/O error "{path}: a symbolic link inside the cache, not followed";
// a path not inside the base is an I/O error too.

// The device and inode of a directory, and when it was made (nanoseconds
// since the epoch; 0 where the file system keeps no birth time), so that a
// directory made again with the old one's inode is still another.
struct DirIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t birth_ns = 0;
  bool operator==(const DirIdentity&) const = default;
};
// Those of the directory the path names now, links followed; none when it
// names no directory.
std::optional<DirIdentity> directory_identity(const std::filesystem::path& path);

// The base of such a tree. Made from a plain path, it is whatever directory
// the path names. Pinned, it stands for the directory the path named then
// (through a link, when it was one). Once the path names something else, the
// base is taken to be a real directory there, reached without a link and
// owned by this process's user or by root (the cache made again, by this
// process or by hand), and the pin moves to it; when nothing is there, the
// functions that create make it so. A base pinned through a link takes a
// directory made again where that link leads, but makes none through it.
// Anything else (a link other than the one pinned, another user's
// directory, a file, the pinned link leading nowhere) is refused with a CacheBase
// error, as is a base that cannot be made. Copies share the pin, and wait
// for one another while it moves.
class TreeBase {
 public:
  TreeBase() = default;
  TreeBase(std::filesystem::path path);  // NOLINT(google-explicit-constructor)
  // Pins the directory the path names now. When it names none, the I/O error
  // gives the reason: a link whose target does not exist (dangling_link_error),
  // "Not a directory" for something else, or what stat met.
  static Result<TreeBase> pinned(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  // What the path names now: nothing, the pinned directory (any directory
  // for a base without a pin), a real directory that would be taken in its
  // place, something that is not a directory, or what is refused.
  enum class Look { Missing, Pinned, Replaced, NotDirectory, Refused };
  Look look() const;

  // Moves the pin, for this base and every copy of it, to another directory.
  void move_shared_pin(DirIdentity identity);

  // The base opened for work below it, the pin moved first when another
  // directory is taken; with `options`, a missing base is made. Without
  // them, a missing base is an I/O error with `missing` set.
  Result<FileHandle> open(const DirOptions* options, bool& missing) const;

 private:
  struct Pin {
    DirIdentity identity;
    // The target of the link the path was when it was pinned: the
    // operator's own link, whose target may be made again.
    std::optional<std::filesystem::path> link;
  };
  struct SharedPin;
  std::optional<Pin> pin() const;
  // Whether the path is still the link it was when it was pinned.
  bool is_pinned_link(const Pin& pin) const;
  Result<FileHandle> open_unpinned(const DirOptions* options, bool& missing) const;
  Result<FileHandle> take_in_place(const DirOptions* options, bool& missing) const;

  std::filesystem::path path_;
  std::shared_ptr<SharedPin> shared_;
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

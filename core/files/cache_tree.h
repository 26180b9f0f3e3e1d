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
#include "core/walk.h"

namespace tess {

// Each function takes the tree's `base` (a TreeBase, below: followed when it
// is a link, as the configured directory) and a path inside it, and opens every component
// below the base with openat and O_NOFOLLOW | O_DIRECTORY, so that nothing is
// ever created, changed or removed outside the tree. A link met on the way is
// the I/O error "{path}: a symbolic link inside the cache, not followed";
// a path not inside the base is an I/O error too.

// The device and inode of a directory: while it is held open, no directory
// made later can have them.
struct DirIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const DirIdentity&) const = default;
};
// Those of the directory the path names now, links followed; none when it
// names no directory.
std::optional<DirIdentity> directory_identity(const std::filesystem::path& path);

// The base of such a tree. Made from a plain path, it is whatever directory
// the path names. Pinned, it holds open the directory the path named then
// (through a link, when it was one), and everything below the base starts
// from that descriptor; the path is looked at only to notice that it now
// names another directory or none. Then the pin moves, once, under the
// pin's lock: to a real directory there, reached without a link, that this
// process's user or root owns and this process can write into (the cache
// made again, by this process or by hand); when nothing is there, the
// functions that create make it so. A base pinned through a link takes a
// directory made again where that link leads, as a real directory and only
// while the link's text is the one pinned, but makes none through it.
// Anything else (a link other than the one pinned, another user's
// directory, one this process cannot write into, a file, the pinned link
// leading nowhere) is refused with a CacheBase error that says why, as is a
// base that cannot be made. Copies share the pin, and wait for one another
// while it moves.
class TreeBase {
 public:
  TreeBase() = default;
  TreeBase(std::filesystem::path path);  // NOLINT(google-explicit-constructor)
  // Pins the directory the path names now. When it names none, the I/O error
  // gives the reason: a link whose target does not exist (dangling_link_error),
  // "Not a directory" for something else, or what the open met.
  static Result<TreeBase> pinned(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  // What the path names now: nothing, the pinned directory (any directory
  // for a base without a pin), a real directory of this process's user or
  // root that would be taken in its place, something that is not a
  // directory, or what is refused. The pinned directory removed (its link
  // count 0), moved away or no longer writable by this process is not the
  // pinned one any more.
  enum class Look { Missing, Pinned, Replaced, NotDirectory, Refused };
  Look look() const;

  // How many times the pin moved since it was made: a caller that compares
  // it learns that another one took or made another directory meanwhile.
  uint64_t generation() const;

  // The base opened for work below it (a descriptor of its own on the
  // pinned directory), the pin moved first when another directory is
  // taken; with `options`, a missing base is made. Without them, a missing
  // base is an I/O error with `missing` set.
  Result<FileHandle> open(const DirOptions* options, bool& missing) const;

 private:
  struct SharedPin;
  // Whether the path still names the pinned directory, it is there, and
  // this process can write into it.
  bool pin_usable(const SharedPin& pin) const;
  // A descriptor of its own on the directory open as `dir`.
  Result<FileHandle> hand_out(int dir) const;
  // Whether the path is still the link it was when it was pinned.
  bool is_pinned_link(const SharedPin& pin) const;
  Result<FileHandle> open_unpinned(const DirOptions* options, bool& missing) const;
  Result<FileHandle> take_in_place(const DirOptions* options, bool& missing) const;
  // The path that the pinned link's text names.
  std::filesystem::path link_target(const SharedPin& pin) const;
  // The directory the pinned link's text names, opened as a real directory.
  FileHandle open_link_target(const SharedPin& pin) const;

  std::filesystem::path path_;
  std::shared_ptr<SharedPin> shared_;
};

// Creates the missing directories from the base down to `dir`, each with the
// options' mode and group; the base itself is made with create_dirs when it
// is missing.
Status create_dirs_below(const TreeBase& base, const std::filesystem::path& dir,
                         const DirOptions& options);

// write_atomic of `target`: the missing directories from the base down to
// its parent are made with the options' dir_options (as create_dirs_below),
// then the temporary file and the rename both happen in the parent opened
// without links.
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

// walk_tree of the tree at `dir` inside the base (the base itself
// included), every directory opened from the base without following a
// link. A missing `dir` has nothing to walk; the error when it cannot be
// opened so (a link on the way: see the functions above; the base refused).
Status walk_below(const TreeBase& base, const std::filesystem::path& dir, std::string_view prefix,
                  const DirectoryVisitor& directory, const FileVisitor& file,
                  size_t threads = 1);

// Sets the modification time of a file in the tree, leaving its access time;
// a link at the end has its own time set, its target is left alone.
Status set_mtime_below(const TreeBase& base, const std::filesystem::path& file,
                       std::chrono::system_clock::time_point mtime);

}  // namespace tess

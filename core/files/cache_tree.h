// The program's one way to the file system: atomic file writes and directory
// creation with permission modes and a group, originals opened once and read
// from that descriptor, and the cache tree walked without following links. A
// written target always holds either its previous content or all of the new
// bytes; every failure is an I/O error naming the path concerned.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/config/values.h"
#include "core/error.h"
#include "core/record.h"

namespace tess {

struct DirOptions {
  std::optional<uint32_t> group;  // numeric group id given to what is created
  FileMode file_mode = 0644;
  FileMode dir_mode = 0755;  // applied as given, setgid bit included
};

// The options of a state directory: no group, files 0660, directories 02770.
DirOptions state_dir_options();

// Told, before each wait, the error that refused the rename and the delay.
using RetryNotifier = std::function<void(const CoreError&, std::chrono::milliseconds)>;

struct WriteOptions {
  DirOptions dir_options;
  std::string_view bytes;  // the complete new content
  RetryNotifier retry_notifier;
  std::optional<std::chrono::system_clock::time_point> mtime;
};

// The system calls of the final rename, replaceable so that tests can refuse
// renames and skip the waits. The rename gets the directory's descriptor and
// the two names in it.
struct RenameOps {
  std::function<std::error_code(int dir_fd, const std::string& from, const std::string& to)> rename;
  std::function<void(std::chrono::milliseconds)> sleep;
};
const RenameOps& system_rename_ops();

// Writes a temporary file beside the target, flushes it, and renames it over
// the target, retrying a refused rename after 0.1, 0.3, 0.7, 1.5 and 3 s.
Status write_atomic(const std::filesystem::path& target, const WriteOptions& options);
Status write_atomic_with(const std::filesystem::path& target, const WriteOptions& options,
                         const RenameOps& ops);

// The temporary name of write_atomic for a target file name:
// ".{name}.{pid}.{counter}{nanos}.tmp". When that would pass the 255-byte
// limit of a file name, {name} becomes a prefix of the name, "~" and 16
// hexadecimal digits of a hash of the whole name, so that it fits.
std::string temp_file_name(std::string_view file_name, uint32_t pid, uint64_t counter,
                           uint64_t nanos);

// Creates the directory and its missing parents; each one created gets the
// options' directory mode and group. A concurrent creator is tolerated.
Status create_dirs(const std::filesystem::path& dir, const DirOptions& options);

// Removes a file: true when it was removed, false when it did not exist.
Result<bool> remove_if_exists(const std::filesystem::path& file);

// The owner, group and permission bits of a file or directory.
struct Ownership {
  uint32_t uid = 0;
  uint32_t gid = 0;
  FileMode mode = 0;
};
// Those of a real directory (not a link); none for anything else.
std::optional<Ownership> directory_ownership(const std::filesystem::path& dir);
// Gives a real directory, never one reached through a link at the end, this
// owner, group and then mode; false when any of it fails.
bool set_directory_ownership(const std::filesystem::path& dir, const Ownership& ownership);

// Removes a directory when it is empty: true when it was removed, false when
// it was not there, is not empty or is not a directory (a link included).
bool remove_empty_dir(const std::filesystem::path& dir);

// Removes a directory and everything below it; links inside are removed,
// never followed. True when it was removed, false when it did not exist.
Result<bool> remove_tree(const std::filesystem::path& dir);

// What is at a path, a link at the end not followed. Whatever cannot be
// examined counts as nothing there.
enum class EntryType { None, Link, Regular, Directory, Other };
EntryType entry_type(const std::filesystem::path& path);
// Whether there is an entry of any kind at the path (a link is not followed).
bool entry_exists(const std::filesystem::path& path);

// Whether no regular file is at the path, links followed: nothing is there,
// or something else than a file. One that is there but cannot be examined
// (a permission, an I/O error) is an error instead.
Result<bool> regular_file_gone(const std::filesystem::path& path);

// Whether a file name has the form of a write_atomic temporary file.
bool is_temp_name(std::string_view name);

// Whether a file name is exactly one that temp_file_name gives, with its pid
// and counter digits: what a cleanup of left temporary files may remove,
// unlike another hidden name that merely ends in ".tmp" (".htaccess.tmp").
bool is_own_temp_name(std::string_view name);

// The whole content of a file; none when it does not exist.
Result<std::optional<std::string>> read_file_text(const std::filesystem::path& path);

// Writes all the bytes to an open file descriptor; errors name `path`.
Status write_fd(int fd, const std::filesystem::path& path, std::string_view bytes);

// Opens the file for writing with the extra open flags (O_APPEND, O_CREAT,
// O_TRUNC) and mode, writes all the bytes and closes it; with `exact_mode`
// the file then has that mode whatever the umask and its earlier mode. Not
// atomic: use write_atomic where a reader must never see part of the bytes.
Status write_file_bytes(const std::filesystem::path& path, int open_flags, FileMode mode,
                        std::string_view bytes, std::optional<FileMode> exact_mode = std::nullopt);

// The permission bits of what is at the path, links followed; none when it
// cannot be examined.
std::optional<FileMode> file_mode_of(const std::filesystem::path& path);

// Applies a mode and optionally a group to an open file descriptor.
Status apply_mode_and_group(int fd, const std::filesystem::path& path, FileMode mode,
                            std::optional<uint32_t> group);

// An open file descriptor, closed when the handle goes.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// ---- Originals: opened once; identity, place and bytes from that descriptor.

// A regular file open for reading, with its identity as fstat gives it.
struct OpenFile {
  FileHandle handle;
  FileStat stat;
};

// Opens a regular file for reading, links followed, and takes its identity
// from the descriptor. Anything but a regular file is an error.
Result<OpenFile> open_regular_file(const std::filesystem::path& path);

// Whether the file open on the descriptor lies inside `root` (a canonical
// path): the kernel's own path of the descriptor starts with root's
// components. So a link switched after any check by name cannot make a
// file outside root pass. An error when the kernel does not tell.
Result<bool> opened_file_inside(const OpenFile& file, const std::filesystem::path& root);

// The whole file from its start, read from the descriptor; errors name `path`.
Result<std::string> read_open_file(const OpenFile& file, const std::filesystem::path& path);

// Test seam: when set, called with the path just before open_regular_file
// opens it, so that a test can change the file system at that very moment.
// Set and clear it only while no other thread opens originals.
void set_before_open_hook(std::function<void(const std::filesystem::path&)> hook);

// ---- A tree that is never left through a link (the cache directory).
//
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
  // Pins the directory the path names now; an I/O error when it names none.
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

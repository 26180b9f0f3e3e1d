#include "core/files/cache_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <mutex>
#include <utility>
#include <vector>

#include "core/config/path_text.h"
#include "core/files/file_handle.h"
#include "core/files/internal.h"
#include "core/files/whole_file.h"
#include "core/platform.h"
#include "core/users.h"
#include "core/walk.h"

namespace tess {
namespace fs = std::filesystem;
using files_internal::mtime_only;
using files_internal::next_temp_name;
using files_internal::write_atomic_at;

namespace {

CoreError link_refused(const fs::path& path) {
  return CoreError::io_message(display_path(path),
                               "a symbolic link inside the cache, not followed");
}

// The names of a path's components, without empty and "." ones.
std::vector<std::string> path_names(const fs::path& path) {
  std::vector<std::string> names;
  const std::string& text = path.native();
  for (size_t pos = 0; pos < text.size();) {
    const size_t end = std::min(text.find('/', pos), text.size());
    if (end > pos && text.compare(pos, end - pos, ".") != 0) {
      names.emplace_back(text, pos, end - pos);
    }
    pos = end + 1;
  }
  return names;
}

// The components of `path` below `base`, compared lexically; none when it
// does not lie inside the base or climbs out with "..".
std::optional<std::vector<std::string>> components_below(const fs::path& base,
                                                         const fs::path& path) {
  if (!path_inside(path, base)) return std::nullopt;
  std::vector<std::string> names = path_names(path);
  names.erase(names.begin(), names.begin() + ptrdiff_t(path_names(base).size()));
  if (std::ranges::find(names, "..") != names.end()) return std::nullopt;
  return names;
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// What an entry is, who owns it and which it is.
struct EntryStat {
  uint32_t mode = 0;
  uint32_t owner = 0;
  uint32_t links = 0;
  DirIdentity identity;
};

// Of `path` from `dir`, with statx `flags` (AT_EMPTY_PATH and "" for `dir`
// itself); none when it cannot be looked at.
std::optional<EntryStat> stat_entry(int dir, const char* path, int flags) {
  struct statx info{};
  if (::statx(dir, path, flags, STATX_TYPE | STATX_UID | STATX_INO | STATX_NLINK, &info) != 0) {
    return std::nullopt;
  }
  return EntryStat{info.stx_mode, info.stx_uid, info.stx_nlink,
                   {uint64_t(makedev(info.stx_dev_major, info.stx_dev_minor)), info.stx_ino}};
}

// Whether this process can make and remove entries in the directory open as `dir`.
bool can_write_into(int dir) {
  return ::faccessat(dir, "", W_OK | X_OK, AT_EMPTY_PATH | AT_EACCESS) == 0;
}

// A directory in place of a pinned base is taken when this process's user
// or root owns it (no other user can have put it there) and this process
// can write into it; the reason it is refused otherwise.
std::optional<std::string> refusal_of(int dir, const EntryStat& entry) {
  const uint32_t self = ::geteuid();
  if (entry.owner != self && entry.owner != 0) {
    return "a directory of another user in place of the cache directory, not used";
  }
  if (can_write_into(dir)) return std::nullopt;
  if (errno != EACCES) return os_error_text(errno);  // a read-only file system, say
  const auto name = [](uint32_t uid) { return user_name_of(uid).value_or(std::to_string(uid)); };
  return "belongs to " + name(entry.owner) + " and cannot be written by " + name(self) +
         ": give it to " + name(self) + ", or remove it to have it made again";
}

// Why the path of a base could not be opened as a real directory.
CoreError base_refused(const fs::path& path, int error) {
  const std::string shown = display_path(path);
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return CoreError::cache_base(shown, os_error_text(error));
  if (S_ISLNK(info.st_mode)) {
    if (std::optional<CoreError> dangling = dangling_link_error(path)) {
      return CoreError::cache_base(shown, dangling->message);
    }
    return CoreError::cache_base(shown, "a link in place of the cache directory, not followed");
  }
  if (!S_ISDIR(info.st_mode)) {
    return CoreError::cache_base(shown, "not a directory, so not used as the cache directory");
  }
  return CoreError::cache_base(shown, os_error_text(error));
}

// The directories from the base down to a directory inside it, each one
// below the base opened without following a link.
class TreeWalk {
 public:
  TreeWalk(const TreeBase& base, std::vector<std::string> names)
      : base_(base), names_(std::move(names)) {}

  // Opens the base and then each component below it; with `options`,
  // missing directories are created. When it fails because something on the
  // way is missing, missing() tells so.
  Status open(const DirOptions* options) {
    auto top = base_.open(options, missing_);
    if (!top) return std::unexpected(std::move(top.error()));
    dirs_.push_back(std::move(*top));
    fs::path path = base_.path();
    for (const std::string& name : names_) {
      path /= name;
      if (auto opened = open_child(name, path, options); !opened) return opened;
    }
    return {};
  }

  // The deepest directory opened.
  int fd() const { return dirs_.back().get(); }
  // The directory `depth` levels below the base (0: the base).
  int fd_at(size_t depth) const { return dirs_[depth].get(); }
  const std::vector<std::string>& names() const { return names_; }
  bool missing() const { return missing_; }

 private:
  CoreError failure(const fs::path& path, int error) {
    missing_ = error == ENOENT || error == ENAMETOOLONG;
    return CoreError::io(display_path(path), error);
  }

  Status open_child(const std::string& name, const fs::path& path, const DirOptions* options) {
    const int parent = dirs_.back().get();
    FileHandle child(::openat(parent, name.c_str(), kDirFlags | O_NOFOLLOW));
    if (child.get() < 0 && errno == ENOENT && options != nullptr) {
      if (::mkdirat(parent, name.c_str(), 0700) == 0) return made_child(name, path, *options);
      if (errno != EEXIST) return std::unexpected(CoreError::io(display_path(path), errno));
      child = FileHandle(::openat(parent, name.c_str(), kDirFlags | O_NOFOLLOW));
    }
    if (child.get() < 0) {
      const int error = errno;
      struct stat info{};
      if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(info.st_mode)) {
        return std::unexpected(link_refused(path));
      }
      return std::unexpected(failure(path, error));
    }
    dirs_.push_back(std::move(child));
    return {};
  }

  // Opens a directory just made and gives it the options' mode and group.
  Status made_child(const std::string& name, const fs::path& path, const DirOptions& options) {
    FileHandle child(::openat(dirs_.back().get(), name.c_str(), kDirFlags | O_NOFOLLOW));
    if (child.get() < 0) return std::unexpected(CoreError::io(display_path(path), errno));
    if (auto applied = apply_mode_and_group(child.get(), path, options.dir_mode, options.group);
        !applied) {
      return applied;
    }
    dirs_.push_back(std::move(child));
    return {};
  }

  TreeBase base_;
  std::vector<std::string> names_;
  std::vector<FileHandle> dirs_;
  bool missing_ = false;
};

CoreError outside_tree(const fs::path& path) {
  return CoreError::io_message(display_path(path), "not inside the cache directory");
}

// The parent of a file inside the tree, opened without links, and the
// file's name in it.
struct ParentOfFile {
  TreeWalk walk;
  std::string name;
};

// With `options`, the missing directories on the way are made.
Result<ParentOfFile> open_parent(const TreeBase& base, const fs::path& file,
                                 const DirOptions* options = nullptr) {
  auto names = components_below(base.path(), file);
  if (!names || names->empty()) return std::unexpected(outside_tree(file));
  std::string name = std::move(names->back());
  names->pop_back();
  ParentOfFile parent{TreeWalk(base, std::move(*names)), std::move(name)};
  if (auto opened = parent.walk.open(options); !opened) {
    if (parent.walk.missing()) return parent;
    return std::unexpected(opened.error());
  }
  return parent;
}

}  // namespace

Status write_atomic_below(const TreeBase& base, const fs::path& target,
                          const WriteOptions& options) {
  // The directories are made in the same walk as the write, from one
  // descriptor of the base: a move of the pin cannot come between them.
  auto parent = open_parent(base, target, &options.dir_options);
  if (!parent) return std::unexpected(std::move(parent.error()));
  return write_atomic_at(parent->walk.fd(), target.parent_path(), parent->name,
                         next_temp_name(parent->name), options, system_rename_ops());
}

Status create_dirs_below(const TreeBase& base, const fs::path& dir, const DirOptions& options) {
  auto names = components_below(base.path(), dir);
  if (!names) return std::unexpected(outside_tree(dir));
  TreeWalk walk(base, std::move(*names));
  return walk.open(&options);
}

Result<bool> remove_file_below(const TreeBase& base, const fs::path& file) {
  auto parent = open_parent(base, file);
  if (!parent) return std::unexpected(std::move(parent.error()));
  if (parent->walk.missing()) return false;
  if (::unlinkat(parent->walk.fd(), parent->name.c_str(), 0) == 0) return true;
  if (errno == ENOENT || errno == ENAMETOOLONG) return false;
  return std::unexpected(CoreError::io(display_path(file), errno));
}

Result<bool> remove_file_older_below(const TreeBase& base, const fs::path& file,
                                     std::chrono::system_clock::time_point cutoff) {
  auto parent = open_parent(base, file);
  if (!parent) return std::unexpected(std::move(parent.error()));
  if (parent->walk.missing()) return false;
  struct stat info{};
  const int dir = parent->walk.fd();
  if (::fstatat(dir, parent->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(CoreError::io(display_path(file), errno));
  }
  // The change time, not the modification time: a temporary file of
  // write_atomic is dated with its original's time before its rename.
  using namespace std::chrono;
  const auto changed = system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(info.st_ctim.tv_sec) + nanoseconds(info.st_ctim.tv_nsec)));
  if (!S_ISREG(info.st_mode) || changed >= cutoff) return false;
  if (::unlinkat(dir, parent->name.c_str(), 0) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(CoreError::io(display_path(file), errno));
}

void remove_empty_dirs_below(const TreeBase& base, const fs::path& dir) {
  auto names = components_below(base.path(), dir);
  if (!names || names->empty()) return;
  TreeWalk walk(base, std::move(*names));
  // Opening the deepest directory too proves that no component is a link.
  if (!walk.open(nullptr)) return;
  for (size_t depth = walk.names().size(); depth > 0; --depth) {
    const std::string& name = walk.names()[depth - 1];
    if (::unlinkat(walk.fd_at(depth - 1), name.c_str(), AT_REMOVEDIR) != 0) return;
  }
}

void remove_empty_tree_below(const TreeBase& base, const fs::path& dir) {
  // Every real directory of the tree, parents before children; tried in the
  // reverse order so that a parent is emptied before its turn.
  std::vector<fs::path> dirs{dir};
  walk_below(
      base, dir, "",
      [&](const WalkEntry& entry) {
        dirs.push_back(entry.path());
        return true;
      },
      {});
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) remove_empty_dirs_below(base, *it);
}

namespace {

// The identity of the directory the path names, links followed, or the
// error number of why it names none (ENOTDIR when it names something else).
std::expected<DirIdentity, int> stat_identity(const fs::path& path) {
  const std::optional<EntryStat> entry = stat_entry(AT_FDCWD, path.c_str(), 0);
  if (!entry) return std::unexpected(errno);
  if (!S_ISDIR(entry->mode)) return std::unexpected(ENOTDIR);
  return entry->identity;
}

}  // namespace

std::optional<DirIdentity> directory_identity(const fs::path& path) {
  const std::expected<DirIdentity, int> identity = stat_identity(path);
  if (!identity) return std::nullopt;
  return *identity;
}

struct TreeBase::SharedPin {
  std::mutex mutex;  // guards the members below
  FileHandle dir;    // the pinned directory, held open
  DirIdentity identity;
  // The text of the link the path was when it was pinned: the operator's
  // own link, whose target may be made again.
  std::optional<fs::path> link;
  uint64_t generation = 0;  // how many times the pin moved
};

TreeBase::TreeBase(fs::path path) : path_(std::move(path)) {}

Result<TreeBase> TreeBase::pinned(fs::path path) {
  FileHandle dir(::open(path.c_str(), kDirFlags));
  const std::optional<EntryStat> entry =
      dir.get() >= 0 ? stat_entry(dir.get(), "", AT_EMPTY_PATH) : std::nullopt;
  if (!entry) {
    const int error = errno;
    return std::unexpected(
        dangling_link_error(path).value_or(CoreError::io(display_path(path), error)));
  }
  TreeBase base(std::move(path));
  base.shared_ = std::make_shared<SharedPin>();
  SharedPin& pin = *base.shared_;
  pin.dir = std::move(dir);
  pin.identity = entry->identity;
  std::error_code error;
  if (fs::path target = fs::read_symlink(base.path_, error); !error) pin.link = std::move(target);
  return base;
}

TreeBase::Look TreeBase::look() const {
  if (!shared_) return directory_identity(path_) ? Look::Pinned : Look::Missing;
  const std::optional<EntryStat> own = stat_entry(AT_FDCWD, path_.c_str(), AT_SYMLINK_NOFOLLOW);
  if (!own) return Look::Missing;
  const bool link = S_ISLNK(own->mode);
  const std::optional<EntryStat> target =
      link ? stat_entry(AT_FDCWD, path_.c_str(), 0) : std::nullopt;
  {
    std::lock_guard lock(shared_->mutex);
    if (pin_usable(*shared_)) return Look::Pinned;
    // Only the pinned link leading to a real directory is followed.
    if (link && (!target || !S_ISDIR(target->mode) || !is_pinned_link(*shared_) ||
                 entry_type(link_target(*shared_)) != EntryType::Directory)) {
      return Look::Refused;
    }
  }
  const EntryStat& dir = link ? *target : *own;
  if (!S_ISDIR(dir.mode)) return Look::NotDirectory;
  return dir.owner == ::geteuid() || dir.owner == 0 ? Look::Replaced : Look::Refused;
}

uint64_t TreeBase::generation() const {
  if (!shared_) return 0;
  std::lock_guard lock(shared_->mutex);
  return shared_->generation;
}

bool TreeBase::pin_usable(const SharedPin& pin) const {
  // A pin through a link is reached through it; else the path itself must
  // be the directory, not a link to it.
  const std::optional<EntryStat> named =
      stat_entry(AT_FDCWD, path_.c_str(), pin.link ? 0 : AT_SYMLINK_NOFOLLOW);
  if (!named || named->identity != pin.identity) return false;
  // Removed, it is not the one named, whatever the path names.
  const std::optional<EntryStat> held = stat_entry(pin.dir.get(), "", AT_EMPTY_PATH);
  // One this process cannot write into (a pinned cache given to another
  // user) is used no more than one made again so: it is refused, once.
  return held && held->links > 0 && can_write_into(pin.dir.get());
}

Result<FileHandle> TreeBase::hand_out(int dir) const {
  FileHandle handed(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (handed.get() < 0) return std::unexpected(CoreError::io(display_path(path_), errno));
  return handed;
}

Result<FileHandle> TreeBase::open(const DirOptions* options, bool& missing) const {
  if (!shared_) return open_unpinned(options, missing);
  {
    std::lock_guard lock(shared_->mutex);
    if (pin_usable(*shared_)) return hand_out(shared_->dir.get());
  }
  return take_in_place(options, missing);
}

Result<FileHandle> TreeBase::open_unpinned(const DirOptions* options, bool& missing) const {
  FileHandle top(::open(path_.c_str(), kDirFlags));
  if (top.get() < 0 && errno == ENOENT && options != nullptr) {
    if (auto created = create_dirs(path_, *options); !created) {
      return std::unexpected(std::move(created.error()));
    }
    top = FileHandle(::open(path_.c_str(), kDirFlags));
  }
  if (top.get() < 0) {
    const int error = errno;
    missing = error == ENOENT || error == ENAMETOOLONG;
    return std::unexpected(CoreError::io(display_path(path_), error));
  }
  return top;
}

fs::path TreeBase::link_target(const SharedPin& pin) const {
  return pin.link->is_absolute() ? *pin.link : path_.parent_path() / *pin.link;
}

FileHandle TreeBase::open_link_target(const SharedPin& pin) const {
  const fs::path target = link_target(pin);
  FileHandle parent(::open(target.parent_path().c_str(), kDirFlags));
  if (parent.get() < 0) return parent;
  return FileHandle(::openat(parent.get(), target.filename().c_str(), kDirFlags | O_NOFOLLOW));
}

// Under the pin's lock: the one caller that finds the base made again, or
// makes it, moves the pin before the others look, and they find it pinned.
Result<FileHandle> TreeBase::take_in_place(const DirOptions* options, bool& missing) const {
  std::lock_guard lock(shared_->mutex);
  SharedPin& pin = *shared_;
  if (pin_usable(pin)) return hand_out(pin.dir.get());
  // Nothing is made through a link: the pinned one leads to a directory
  // made again, or to nothing.
  const bool through_link = is_pinned_link(pin);
  FileHandle top = through_link ? open_link_target(pin)
                                 : FileHandle(::open(path_.c_str(), kDirFlags | O_NOFOLLOW));
  if (top.get() < 0 && errno == ENOENT && !through_link) {
    if (options == nullptr) {
      missing = true;
      return std::unexpected(CoreError::io(display_path(path_), ENOENT));
    }
    if (auto created = create_dirs(path_, *options); !created) {
      return std::unexpected(CoreError::cache_base(created.error().path, created.error().message));
    }
    top = FileHandle(::open(path_.c_str(), kDirFlags | O_NOFOLLOW));
  }
  if (top.get() < 0) return std::unexpected(base_refused(path_, errno));
  // The link may have been changed while its target was opened.
  if (through_link && !is_pinned_link(pin)) return std::unexpected(base_refused(path_, ELOOP));
  const std::optional<EntryStat> entry = stat_entry(top.get(), "", AT_EMPTY_PATH);
  if (!entry) {
    return std::unexpected(CoreError::cache_base(display_path(path_), os_error_text(errno)));
  }
  if (std::optional<std::string> refused = refusal_of(top.get(), *entry)) {
    return std::unexpected(CoreError::cache_base(display_path(path_), std::move(*refused)));
  }
  Result<FileHandle> handed = hand_out(top.get());
  if (!handed) return handed;
  pin.dir = std::move(top);
  pin.identity = entry->identity;
  if (!through_link) pin.link.reset();
  ++pin.generation;
  return handed;
}

bool TreeBase::is_pinned_link(const SharedPin& pin) const {
  if (!pin.link) return false;
  std::error_code error;
  const fs::path target = fs::read_symlink(path_, error);
  return !error && target == *pin.link;
}

Status walk_below(const TreeBase& base, const fs::path& dir, std::string_view prefix,
                  const DirectoryVisitor& directory, const FileVisitor& file, size_t threads) {
  auto names = components_below(base.path(), dir);
  if (!names) return std::unexpected(outside_tree(dir));
  TreeWalk walk(base, std::move(*names));
  if (auto opened = walk.open(nullptr); !opened) {
    if (walk.missing()) return {};
    return opened;
  }
  walk_tree_at(walk.fd(), dir, prefix, directory, file, threads);
  return {};
}

Status set_mtime_below(const TreeBase& base, const fs::path& file,
                       std::chrono::system_clock::time_point mtime) {
  auto parent = open_parent(base, file);
  if (!parent) return std::unexpected(std::move(parent.error()));
  if (parent->walk.missing()) return std::unexpected(CoreError::io(display_path(file), ENOENT));
  const auto times = mtime_only(mtime);
  const int dir = parent->walk.fd();
  if (::utimensat(dir, parent->name.c_str(), times.data(), AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(CoreError::io(display_path(file), errno));
  }
  return {};
}

}  // namespace tess

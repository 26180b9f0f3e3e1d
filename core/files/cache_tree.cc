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
  DirIdentity identity;
};

// Of `path` from `dir`, with statx `flags` (AT_EMPTY_PATH and "" for `dir`
// itself); none when it cannot be looked at.
std::optional<EntryStat> stat_entry(int dir, const char* path, int flags) {
  struct statx info{};
  if (::statx(dir, path, flags, STATX_TYPE | STATX_UID | STATX_INO | STATX_BTIME, &info) != 0) {
    return std::nullopt;
  }
  EntryStat entry{info.stx_mode, info.stx_uid,
                  {uint64_t(makedev(info.stx_dev_major, info.stx_dev_minor)), info.stx_ino, 0}};
  if ((info.stx_mask & STATX_BTIME) != 0) {
    entry.identity.birth_ns = int64_t(info.stx_btime.tv_sec) * 1'000'000'000 +
                              int64_t(info.stx_btime.tv_nsec);
  }
  return entry;
}

std::optional<DirIdentity> identity_of(int fd) {
  const std::optional<EntryStat> entry = stat_entry(fd, "", AT_EMPTY_PATH);
  if (!entry) return std::nullopt;
  return entry->identity;
}

// A directory in place of a pinned base is taken when this process's user
// or root owns it: no other user can have put it there.
bool taken_owner(uint32_t owner) { return owner == ::geteuid() || owner == 0; }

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

Result<ParentOfFile> open_parent(const TreeBase& base, const fs::path& file) {
  auto names = components_below(base.path(), file);
  if (!names || names->empty()) return std::unexpected(outside_tree(file));
  std::string name = std::move(names->back());
  names->pop_back();
  ParentOfFile parent{TreeWalk(base, std::move(*names)), std::move(name)};
  if (auto opened = parent.walk.open(nullptr); !opened) {
    if (parent.walk.missing()) return parent;
    return std::unexpected(opened.error());
  }
  return parent;
}

}  // namespace

Status write_atomic_below(const TreeBase& base, const fs::path& target,
                          const WriteOptions& options) {
  auto parent = open_parent(base, target);
  if (!parent) return std::unexpected(std::move(parent.error()));
  const fs::path dir = target.parent_path();
  const std::string temp_name = next_temp_name(parent->name);
  if (parent->walk.missing()) {
    return std::unexpected(CoreError::io((dir / temp_name).string(), ENOENT));
  }
  return write_atomic_at(parent->walk.fd(), dir, parent->name, temp_name, options,
                         system_rename_ops());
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
  walk_tree(
      dir, "",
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
  std::mutex mutex;
  Pin pin;
};

TreeBase::TreeBase(fs::path path) : path_(std::move(path)) {}

Result<TreeBase> TreeBase::pinned(fs::path path) {
  const std::expected<DirIdentity, int> identity = stat_identity(path);
  if (!identity) {
    return std::unexpected(dangling_link_error(path).value_or(
        CoreError::io(display_path(path), identity.error())));
  }
  TreeBase base(std::move(path));
  base.shared_ = std::make_shared<SharedPin>();
  Pin& pin = base.shared_->pin;
  pin.identity = *identity;
  std::error_code error;
  if (fs::path target = fs::read_symlink(base.path_, error); !error) pin.link = std::move(target);
  return base;
}

TreeBase::Look TreeBase::look() const {
  const std::optional<DirIdentity> identity = directory_identity(path_);
  const std::optional<Pin> pinned = pin();
  if (!pinned) return identity ? Look::Pinned : Look::Missing;
  const std::optional<EntryStat> own = stat_entry(AT_FDCWD, path_.c_str(), AT_SYMLINK_NOFOLLOW);
  if (!own) return Look::Missing;
  const bool link = S_ISLNK(own->mode);
  if (identity == pinned->identity && (!link || pinned->link)) return Look::Pinned;
  if (link) {
    if (!identity || !is_pinned_link(*pinned)) return Look::Refused;
    const std::optional<EntryStat> target = stat_entry(AT_FDCWD, path_.c_str(), 0);
    return target && taken_owner(target->owner) ? Look::Replaced : Look::Refused;
  }
  if (!S_ISDIR(own->mode)) return Look::NotDirectory;
  return taken_owner(own->owner) ? Look::Replaced : Look::Refused;
}

std::optional<TreeBase::Pin> TreeBase::pin() const {
  if (!shared_) return std::nullopt;
  std::lock_guard lock(shared_->mutex);
  return shared_->pin;
}

void TreeBase::move_shared_pin(DirIdentity identity) {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->pin = Pin{identity, std::nullopt};
}

Result<FileHandle> TreeBase::open(const DirOptions* options, bool& missing) const {
  const std::optional<Pin> pinned = pin();
  if (!pinned) return open_unpinned(options, missing);
  FileHandle top(::open(path_.c_str(), pinned->link ? kDirFlags : kDirFlags | O_NOFOLLOW));
  if (top.get() >= 0 && identity_of(top.get()) == pinned->identity) return top;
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

// Under the pin's lock: the one caller that finds the base made again, or
// makes it, moves the pin before the others look, and they find it pinned.
Result<FileHandle> TreeBase::take_in_place(const DirOptions* options, bool& missing) const {
  std::lock_guard lock(shared_->mutex);
  Pin& pin = shared_->pin;
  FileHandle top(::open(path_.c_str(), pin.link ? kDirFlags : kDirFlags | O_NOFOLLOW));
  if (top.get() >= 0 && identity_of(top.get()) == pin.identity) return top;
  // Nothing is made through a link: the pinned one leads to a directory
  // made again, or to nothing.
  const bool through_link = is_pinned_link(pin);
  top = FileHandle(::open(path_.c_str(), through_link ? kDirFlags : kDirFlags | O_NOFOLLOW));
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
  const std::optional<EntryStat> entry = stat_entry(top.get(), "", AT_EMPTY_PATH);
  if (!entry) {
    return std::unexpected(CoreError::cache_base(display_path(path_), os_error_text(errno)));
  }
  if (!taken_owner(entry->owner)) {
    return std::unexpected(CoreError::cache_base(
        display_path(path_),
        "a directory of another user in place of the cache directory, not used"));
  }
  pin = Pin{entry->identity, through_link ? pin.link : std::nullopt};
  return top;
}

bool TreeBase::is_pinned_link(const Pin& pin) const {
  if (!pin.link) return false;
  std::error_code error;
  const fs::path target = fs::read_symlink(path_, error);
  return !error && target == *pin.link;
}

std::optional<fs::path> directory_below(const fs::path& base, std::string_view relative) {
  fs::path dir = base;
  while (!relative.empty()) {
    const size_t slash = relative.find('/');
    dir /= std::string(relative.substr(0, slash));
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    if (entry_type(dir) != EntryType::Directory) return std::nullopt;
  }
  return dir;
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

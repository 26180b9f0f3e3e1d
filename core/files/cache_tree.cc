#include "core/files/cache_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/config/path_text.h"
#include "core/platform.h"
#include "core/utf8.h"
#include "core/walk.h"

namespace tess {
namespace fs = std::filesystem;

namespace {

std::atomic<uint64_t> temp_counter{0};

constexpr std::array<std::chrono::milliseconds, 5> kRenameDelays = {
    std::chrono::milliseconds(100), std::chrono::milliseconds(300),
    std::chrono::milliseconds(700), std::chrono::milliseconds(1500),
    std::chrono::milliseconds(3000)};

bool is_retryable_rename_error(const std::error_code& error) {
  const int code = error.value();
  return code == EACCES || code == EPERM || code == EBUSY || code == ETXTBSY;
}

uint64_t subsecond_nanos() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1000000000);
}

std::array<timespec, 2> mtime_only(std::chrono::system_clock::time_point mtime) {
  using namespace std::chrono;
  const auto since_epoch = mtime.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  if (secs > since_epoch) secs -= seconds(1);  // floor for times before the epoch
  return {timespec{0, UTIME_OMIT},
          timespec{time_t(secs.count()),
                   long(duration_cast<nanoseconds>(since_epoch - secs).count())}};
}

Status set_mtime(int fd, const fs::path& path, std::chrono::system_clock::time_point mtime) {
  const auto times = mtime_only(mtime);
  if (::futimens(fd, times.data()) != 0) {
    return std::unexpected(CoreError::io(path.string(), errno));
  }
  return {};
}

// Fills the temporary file: content, mode, group, mtime, then the data is
// flushed to the device so that the rename never exposes an empty file.
Status fill_temp_file(int fd, const fs::path& temp, const WriteOptions& options) {
  if (auto status = write_fd(fd, temp, options.bytes); !status) return status;
  const DirOptions& dir = options.dir_options;
  if (auto status = apply_mode_and_group(fd, temp, dir.file_mode, dir.group); !status) {
    return status;
  }
  if (options.mtime) {
    if (auto status = set_mtime(fd, temp, *options.mtime); !status) return status;
  }
  if (::fdatasync(fd) != 0) return std::unexpected(CoreError::io(temp.string(), errno));
  return {};
}

Status write_temp_file(int dir_fd, const std::string& name, const fs::path& temp,
                       const WriteOptions& options) {
  const FileHandle fd(::openat(dir_fd, name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                               options.dir_options.file_mode & 07777));
  if (fd.get() < 0) return std::unexpected(CoreError::io(temp.string(), errno));
  return fill_temp_file(fd.get(), temp, options);
}

// write_atomic inside an open directory: `dir` is its path for messages.
Status write_atomic_at(int dir_fd, const fs::path& dir, const std::string& name,
                       const std::string& temp_name, const WriteOptions& options,
                       const RenameOps& ops) {
  const fs::path temp = dir / temp_name;
  const fs::path target = dir / name;
  if (auto status = write_temp_file(dir_fd, temp_name, temp, options); !status) {
    ::unlinkat(dir_fd, temp_name.c_str(), 0);
    return status;
  }
  for (size_t attempt = 0;; ++attempt) {
    const std::error_code error = ops.rename(dir_fd, temp_name, name);
    if (!error) return {};
    CoreError failure = CoreError::io(target.string(), error.value());
    if (attempt >= kRenameDelays.size() || !is_retryable_rename_error(error)) {
      ::unlinkat(dir_fd, temp_name.c_str(), 0);
      return std::unexpected(std::move(failure));
    }
    if (options.retry_notifier) options.retry_notifier(failure, kRenameDelays[attempt]);
    ops.sleep(kRenameDelays[attempt]);
  }
}

// The next temporary name for a target file name.
std::string next_temp_name(const std::string& name) {
  return temp_file_name(to_valid_utf8(name), static_cast<uint32_t>(::getpid()),
                        temp_counter.fetch_add(1), subsecond_nanos());
}

constexpr size_t kMaxNameBytes = NAME_MAX;

// FNV-1a: a short, stable tag of a long name.
uint64_t name_hash(std::string_view name) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// A prefix of the name in whole UTF-8 characters, "~" and the name's hash,
// in at most `limit` bytes.
std::string shortened_name(std::string_view name, size_t limit) {
  constexpr size_t kTagBytes = 17;
  size_t keep = limit > kTagBytes ? std::min(name.size(), limit - kTagBytes) : 0;
  // Back to the start of a character: continuation bytes are 10xxxxxx.
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  char tag[kTagBytes + 1];
  std::snprintf(tag, sizeof tag, "~%016llx", static_cast<unsigned long long>(name_hash(name)));
  return std::string(name.substr(0, keep)) + tag;
}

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

CoreError base_refused(const fs::path& base) {
  return CoreError::io_message(display_path(base),
                               "another directory or a link in place of the cache directory, "
                               "not used");
}

// Opens the base of a tree. A pinned base must still be the pinned
// directory, reached without a link unless it was pinned through one; one
// made again here must be a real directory of this process's user, and the
// pin moves to it. `missing` tells when the base is not there.
Result<FileHandle> open_base(const TreeBase& base, const DirOptions* options, bool& missing) {
  const std::optional<TreeBase::Pin> pin = base.pin();
  const fs::path& path = base.path();
  FileHandle top(::open(path.c_str(), pin && !pin->link ? kDirFlags | O_NOFOLLOW : kDirFlags));
  bool made = false;
  if (top.get() < 0 && errno == ENOENT && options != nullptr) {
    if (auto created = create_dirs(path, *options); !created) {
      return std::unexpected(std::move(created.error()));
    }
    top = FileHandle(::open(path.c_str(), pin ? kDirFlags | O_NOFOLLOW : kDirFlags));
    made = true;
  }
  if (top.get() < 0) {
    const int error = errno;
    if (pin && (error == ELOOP || error == ENOTDIR)) return std::unexpected(base_refused(path));
    missing = error == ENOENT || error == ENAMETOOLONG;
    return std::unexpected(CoreError::io(display_path(path), error));
  }
  if (!pin) return top;
  struct stat info{};
  if (::fstat(top.get(), &info) != 0) {
    return std::unexpected(CoreError::io(display_path(path), errno));
  }
  const DirIdentity identity{uint64_t(info.st_dev), uint64_t(info.st_ino)};
  if (made && info.st_uid == ::geteuid()) {
    base.repin(identity);
  } else if (identity != pin->identity) {
    return std::unexpected(base_refused(path));
  }
  return top;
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
    auto top = open_base(base_, options, missing_);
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

std::function<void(const fs::path&)>& before_open_hook() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}

}  // namespace

DirOptions state_dir_options() { return DirOptions{std::nullopt, 0660, 02770}; }

const RenameOps& system_rename_ops() {
  static const RenameOps ops{
      [](int dir_fd, const std::string& from, const std::string& to) {
        if (::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) == 0) return std::error_code();
        return std::error_code(errno, std::generic_category());
      },
      [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); }};
  return ops;
}

std::string temp_file_name(std::string_view file_name, uint32_t pid, uint64_t counter,
                           uint64_t nanos) {
  const std::string tail = "." + std::to_string(pid) + "." + std::to_string(counter) +
                           std::to_string(nanos) + ".tmp";
  const size_t limit = kMaxNameBytes - 1 - tail.size();
  const std::string name =
      file_name.size() <= limit ? std::string(file_name) : shortened_name(file_name, limit);
  return "." + name + tail;
}

Status write_atomic(const fs::path& target, const WriteOptions& options) {
  return write_atomic_with(target, options, system_rename_ops());
}

Status write_atomic_with(const fs::path& target, const WriteOptions& options,
                         const RenameOps& ops) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string name = target.filename().string();
  const std::string temp_name = next_temp_name(name);
  const FileHandle dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return std::unexpected(CoreError::io((dir / temp_name).string(), errno));
  return write_atomic_at(dir_fd.get(), dir, name, temp_name, options, ops);
}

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

std::optional<DirIdentity> directory_identity(const fs::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return DirIdentity{uint64_t(info.st_dev), uint64_t(info.st_ino)};
}

struct TreeBase::Shared {
  std::mutex mutex;
  Pin pin;
};

TreeBase::TreeBase(fs::path path) : path_(std::move(path)) {}

Result<TreeBase> TreeBase::pinned(fs::path path) {
  const std::optional<DirIdentity> identity = directory_identity(path);
  if (!identity) return std::unexpected(CoreError::io(display_path(path), ENOTDIR));
  TreeBase base(std::move(path));
  base.shared_ = std::make_shared<Shared>();
  base.shared_->pin = Pin{*identity, entry_type(base.path_) == EntryType::Link};
  return base;
}

TreeBase::Look TreeBase::look() const {
  const std::optional<DirIdentity> identity = directory_identity(path_);
  if (!identity) return Look::Missing;
  const std::optional<Pin> pinned = pin();
  if (!pinned) return Look::Pinned;
  const bool link = entry_type(path_) == EntryType::Link;
  if (*identity != pinned->identity || (link && !pinned->link)) return Look::Other;
  return Look::Pinned;
}

std::optional<TreeBase::Pin> TreeBase::pin() const {
  if (!shared_) return std::nullopt;
  std::lock_guard lock(shared_->mutex);
  return shared_->pin;
}

void TreeBase::repin(DirIdentity identity) const {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->pin = Pin{identity, false};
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

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

FileHandle::FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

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

Result<std::optional<std::string>> read_file_text(const fs::path& path) {
  // Without blocking: a FIFO planted at the path would wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(CoreError::io(path.string(), errno));
  }
  struct stat info{};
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
  if (written && exact_mode && ::fchmod(fd, static_cast<mode_t>(*exact_mode & 07777)) != 0) {
    written = std::unexpected(CoreError::io(path.string(), errno));
  }
  if (::close(fd) != 0 && written) written = std::unexpected(CoreError::io(path.string(), errno));
  return written;
}

Status apply_mode_and_group(int fd, const fs::path& path, FileMode mode,
                            std::optional<uint32_t> group) {
  if (group && ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(*group)) != 0) {
    return std::unexpected(CoreError::io(path.string(), errno));
  }
  // After fchown: changing the group clears the setgid bit.
  if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) {
    return std::unexpected(CoreError::io(path.string(), errno));
  }
  return {};
}

Status create_dirs(const fs::path& dir, const DirOptions& options) {
  struct stat info{};
  if (::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  fs::path clean = dir.lexically_normal();
  if (!clean.has_filename() && clean.has_parent_path()) clean = clean.parent_path();
  std::vector<fs::path> missing;
  for (fs::path current = clean; !current.empty(); current = current.parent_path()) {
    if (::lstat(current.c_str(), &info) == 0) break;
    missing.push_back(current);
    if (current.parent_path() == current) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(CoreError::io(it->string(), errno));
    }
    const int fd = ::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(CoreError::io(it->string(), errno));
    Status status = apply_mode_and_group(fd, *it, options.dir_mode, options.group);
    ::close(fd);
    if (!status) return status;
  }
  return {};
}

Result<bool> remove_if_exists(const fs::path& file) {
  if (::unlink(file.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(CoreError::io(file.string(), errno));
}

std::optional<FileMode> file_mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileMode(st.st_mode & 07777);
}

std::optional<Ownership> directory_ownership(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return Ownership{st.st_uid, st.st_gid, FileMode(st.st_mode & 07777)};
}

bool set_directory_ownership(const fs::path& dir, const Ownership& ownership) {
  const FileHandle handle(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (handle.get() < 0) return false;
  return ::fchown(handle.get(), ownership.uid, ownership.gid) == 0 &&
         ::fchmod(handle.get(), static_cast<mode_t>(ownership.mode)) == 0;
}

bool remove_empty_dir(const fs::path& dir) { return ::rmdir(dir.c_str()) == 0; }

Result<bool> remove_tree(const fs::path& dir) {
  std::error_code error;
  const auto removed = fs::remove_all(dir, error);
  if (error) return std::unexpected(CoreError::io(display_path(dir), error.value()));
  return removed != 0;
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
  if (errno == ENOENT || errno == ENOTDIR) return true;
  return std::unexpected(CoreError::io(display_path(path), errno));
}

bool is_temp_name(std::string_view name) {
  return name.size() >= 4 && name.front() == '.' && name.ends_with(".tmp");
}

bool is_own_temp_name(std::string_view name) {
  if (!is_temp_name(name) || name.size() < 5) return false;
  std::string_view rest = name.substr(1, name.size() - 5);  // {name}.{pid}.{counter}{nanos}
  for (int field = 0; field < 2; ++field) {
    const size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view digits = rest.substr(dot + 1);
    if (digits.empty() ||
        !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    rest = rest.substr(0, dot);
  }
  return !rest.empty();
}

}  // namespace tess

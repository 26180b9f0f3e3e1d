/*
 * Replaces files atomically, creates directories with exact permissions, and wraps the plain
 * reads, writes and removals these need. An atomic write fills a uniquely named temporary file in
 * the target's own directory, flushes it and renames it over the target, so readers see the old
 * content or the new, never a part. Staying in one directory matters because a rename cannot cross
 * file systems. System failures come back as a CoreError holding a path and the error number.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "core/utf8.h"

namespace tess {
namespace fs = std::filesystem;

namespace {

// Shared by the threads of the process, so two writes at the same moment get different temporary
// names.
std::atomic<uint64_t> temp_counter{0};

// Five waits mean at most six rename attempts and 5.6 seconds of sleeping before the write gives
// up.
constexpr std::array<std::chrono::milliseconds, 5> kRenameDelays = {
    std::chrono::milliseconds(100), std::chrono::milliseconds(300),
    std::chrono::milliseconds(700), std::chrono::milliseconds(1500),
    std::chrono::milliseconds(3000)};

// These refusals can pass with time, such as a target that is busy. Other errors, a full disk for
// instance, end the write at once.
bool is_retryable_rename_error(const std::error_code& error) {
  const int code = error.value();
  return code == EACCES || code == EPERM || code == EBUSY || code == ETXTBSY;
}

uint64_t subsecond_nanos() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Before the epoch the remainder would be negative and turn into a huge number when cast to
  // unsigned.
  if (since_epoch.count() < 0) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1000000000);
}

Status set_mtime(int fd, const fs::path& path, std::chrono::system_clock::time_point mtime) {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
  std::array<timespec, 2> times{};
  // Leaves the access time as it is.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(nanos / 1000000000);
  times[1].tv_nsec = static_cast<long>(nanos % 1000000000);
  // Division truncates towards zero, but tv_nsec must lie in 0 to 999999999. A time 1.5 s before
  // the epoch first gives -1 s and -500000000 ns, and becomes -2 s and 500000000 ns.
  if (times[1].tv_nsec < 0) {
    times[1].tv_nsec += 1000000000;
    times[1].tv_sec -= 1;
  }
  if (::futimens(fd, times.data()) != 0) return std::unexpected(CoreError::io(path.string(), errno));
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
  // Has to follow the write, which would set the modification time to now.
  if (options.mtime) {
    if (auto status = set_mtime(fd, temp, *options.mtime); !status) return status;
  }
  if (::fdatasync(fd) != 0) return std::unexpected(CoreError::io(temp.string(), errno));
  return {};
}

Status write_temp_file(const fs::path& temp, const WriteOptions& options) {
  // O_EXCL refuses a name that already exists, so a file of another writer is never overwritten.
  // The umask may reduce the mode given here; the later fchmod sets it exactly.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        options.dir_options.file_mode & 07777);
  if (fd < 0) return std::unexpected(CoreError::io(temp.string(), errno));
  Status status = fill_temp_file(fd, temp, options);
  // A close can report a late write error. It counts only if nothing failed earlier, so the first
  // cause is kept.
  if (::close(fd) != 0 && status) status = std::unexpected(CoreError::io(temp.string(), errno));
  return status;
}

}  // namespace

DirOptions state_dir_options() { return DirOptions{std::nullopt, 0660, 02770}; }

const RenameOps& system_rename_ops() {
  static const RenameOps ops{
      [](const fs::path& from, const fs::path& to) {
        // The error_code overload reports a failure as a value instead of throwing.
        std::error_code error;
        fs::rename(from, to, error);
        return error;
      },
      [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); }};
  return ops;
}

// For "a.jpg", pid 42, counter 7 and nanos 123 the name is ".a.jpg.42.7123.tmp"; counter and nanos
// stand together without a dot.
std::string temp_file_name(std::string_view file_name, uint32_t pid, uint64_t counter,
                           uint64_t nanos) {
  return "." + std::string(file_name) + "." + std::to_string(pid) + "." + std::to_string(counter) +
         std::to_string(nanos) + ".tmp";
}

Status write_atomic(const fs::path& target, const WriteOptions& options) {
  return write_atomic_with(target, options, system_rename_ops());
}

Status write_atomic_with(const fs::path& target, const WriteOptions& options,
                         const RenameOps& ops) {
  // A bare file name has no parent path and is written in the current directory.
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const uint64_t counter = temp_counter.fetch_add(1);
  const fs::path temp = dir / temp_file_name(to_valid_utf8(target.filename().string()),
                                             static_cast<uint32_t>(::getpid()), counter,
                                             subsecond_nanos());
  std::error_code ignored;
  if (auto status = write_temp_file(temp, options); !status) {
    fs::remove(temp, ignored);
    return status;
  }
  for (size_t attempt = 0;; ++attempt) {
    const std::error_code error = ops.rename(temp, target);
    if (!error) return {};
    // Names the target, not the temporary file, and is built before the clean-up so that the
    // rename's own error is the one reported.
    CoreError failure = CoreError::io(target.string(), error.value());
    if (attempt >= kRenameDelays.size() || !is_retryable_rename_error(error)) {
      fs::remove(temp, ignored);
      return std::unexpected(std::move(failure));
    }
    // The notifier is optional and hears of a retry before the wait begins; the final failure goes
    // to the caller alone.
    if (options.retry_notifier) options.retry_notifier(failure, kRenameDelays[attempt]);
    ops.sleep(kRenameDelays[attempt]);
  }
}

// Keeps three outcomes apart: none for a missing file, an empty string for an empty file, and an
// error for anything else.
Result<std::optional<std::string>> read_file_text(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(CoreError::io(path.string(), errno));
  }
  std::string text;
  std::array<char, 16384> buffer;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so it is saved first.
      const int error = errno;
      ::close(fd);
      return std::unexpected(CoreError::io(path.string(), error));
    }
    text.append(buffer.data(), static_cast<size_t>(got));
  }
  ::close(fd);
  return text;
}

// write may accept fewer bytes than offered; the loop drops the accepted part and continues with
// the rest. Empty input makes no system call.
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

// Writes in place, without the temporary file, so a failure can leave partial content. Creating or
// truncating is up to open_flags, and mode matters just when the file is created, reduced by the
// umask.
Status write_file_bytes(const fs::path& path, int open_flags, FileMode mode, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | open_flags, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(CoreError::io(path.string(), errno));
  Status written = write_fd(fd, path, bytes);
  if (::close(fd) != 0 && written) written = std::unexpected(CoreError::io(path.string(), errno));
  return written;
}

Status apply_mode_and_group(int fd, const fs::path& path, FileMode mode,
                            std::optional<uint32_t> group) {
  // A user id of -1 leaves the owner unchanged.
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
  // A directory that already exists keeps its mode and group.
  if (::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  fs::path clean = dir.lexically_normal();
  // A trailing slash leaves an empty last component: "a/b/" becomes "a/b", so that the same
  // directory is not listed twice.
  if (!clean.has_filename() && clean.has_parent_path()) clean = clean.parent_path();
  std::vector<fs::path> missing;
  // Walks upwards to the first existing entry, collecting the deepest path first. With /srv
  // present, /srv/a/b yields /srv/a/b, then /srv/a. A relative path ends when its parent becomes
  // empty.
  for (fs::path current = clean; !current.empty(); current = current.parent_path()) {
    if (::lstat(current.c_str(), &info) == 0) break;
    missing.push_back(current);
    // The parent of the root is the root itself, so without this the loop would not end.
    if (current.parent_path() == current) break;
  }
  // In reverse, parents are made before their children.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Starts closed to other users; the wanted mode and group follow through the descriptor.
    if (::mkdir(it->c_str(), 0700) != 0) {
      // Someone else created it in the meantime, and its mode and group are left to that creator.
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

// Unlinks without looking first, so a file that vanishes in between simply gives false.
Result<bool> remove_if_exists(const fs::path& file) {
  if (::unlink(file.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(CoreError::io(file.string(), errno));
}

bool is_temp_name(std::string_view name) {
  return name.size() >= 4 && name.front() == '.' && name.ends_with(".tmp");
}

}  // namespace tess

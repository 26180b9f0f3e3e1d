/*
 * Replaces files atomically through an open descriptor of the target's directory.
 * write_atomic_with picks a temporary name and opens the directory; write_atomic_at creates the
 * file, fills it and renames it, with both names resolved against that descriptor, so the steps
 * stay in one directory even if its path is renamed meanwhile. Paths are then needed only for
 * error texts. Temporary names are kept within the file-name limit and have a form that
 * is_own_temp_name can recognise again.
 */
#include "core/files/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <thread>
#include <utility>

#include "core/files/file_handle.h"
#include "core/files/internal.h"
#include "core/files/whole_file.h"
#include "core/utf8.h"

namespace tess {
namespace fs = std::filesystem;
using files_internal::mtime_only;
using files_internal::next_temp_name;
using files_internal::write_atomic_at;

namespace {

// Advances with each name handed out, so threads of one process do not share a temporary name.
std::atomic<uint64_t> temp_counter{0};

// The wait after attempt n is entry n. The sixth refusal finds no entry left and ends the write.
constexpr std::array<std::chrono::milliseconds, 5> kRenameDelays = {
    std::chrono::milliseconds(100), std::chrono::milliseconds(300),
    std::chrono::milliseconds(700), std::chrono::milliseconds(1500),
    std::chrono::milliseconds(3000)};

// Compares raw errno values, so the rename operation must return codes that carry errno.
bool is_retryable_rename_error(const std::error_code& error) {
  const int code = error.value();
  return code == EACCES || code == EPERM || code == EBUSY || code == ETXTBSY;
}

uint64_t subsecond_nanos() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock before the epoch would give a negative remainder; 0 keeps the result within 0 to
  // 999999999.
  if (since_epoch.count() < 0) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1000000000);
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
  // Comes after the open because the umask may have removed bits from the creation mode.
  if (auto status = apply_mode_and_group(fd, temp, dir.file_mode, dir.group); !status) {
    return status;
  }
  if (options.mtime) {
    if (auto status = set_mtime(fd, temp, *options.mtime); !status) return status;
  }
  if (::fdatasync(fd) != 0) return std::unexpected(CoreError::io(temp.string(), errno));
  return {};
}

// The file is created by name below dir_fd; temp is the same file as a path and serves the error
// messages.
Status write_temp_file(int dir_fd, const std::string& name, const fs::path& temp,
                       const WriteOptions& options) {
  const FileHandle fd(::openat(dir_fd, name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                               options.dir_options.file_mode & 07777));
  if (fd.get() < 0) return std::unexpected(CoreError::io(temp.string(), errno));
  return fill_temp_file(fd.get(), temp, options);
}

constexpr size_t kMaxNameBytes = NAME_MAX;

// FNV-1a: a short, stable tag of a long name.
uint64_t name_hash(std::string_view name) {
  uint64_t hash = 14695981039346656037ull;
  // Reading bytes as unsigned keeps values above 127 from being sign-extended before the xor. The
  // multiplication is meant to wrap modulo 2^64.
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// A prefix of the name in whole UTF-8 characters, "~" and the name's hash,
// in at most `limit` bytes.
std::string shortened_name(std::string_view name, size_t limit) {
  // One "~" and 16 hexadecimal digits.
  constexpr size_t kTagBytes = 17;
  // A limit of 17 or less keeps nothing of the name and leaves just the tag.
  size_t keep = limit > kTagBytes ? std::min(name.size(), limit - kTagBytes) : 0;
  // Back to the start of a character: continuation bytes are 10xxxxxx.
  while (keep > 0 && keep < name.size() &&
         (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) {
    // name[keep] is the first byte cut off. If it continues a character, the cut would split that
    // character: for "aé" (61 C3 A9) and keep 2 the next byte is A9, so keep drops to 1.
    --keep;
  }
  // One byte more than the tag, for the terminating zero of snprintf.
  char tag[kTagBytes + 1];
  std::snprintf(tag, sizeof tag, "~%016llx", static_cast<unsigned long long>(name_hash(name)));
  return std::string(name.substr(0, keep)) + tag;
}

}  // namespace

namespace files_internal {

std::array<timespec, 2> mtime_only(std::chrono::system_clock::time_point mtime) {
  using namespace std::chrono;
  const auto since_epoch = mtime.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  // The cast truncates towards zero, which for -1.5 s gives -1. Stepping back to -2 leaves a
  // remainder of 500000000 ns, and futimens needs it to be non-negative.
  if (secs > since_epoch) secs -= seconds(1);  // floor for times before the epoch
  return {timespec{0, UTIME_OMIT},
          timespec{time_t(secs.count()),
                   long(duration_cast<nanoseconds>(since_epoch - secs).count())}};
}

// The caller keeps dir_fd open for the whole call, waits included. Both names are plain entries of
// that directory, and dir has to be its path for the messages to be right.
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
    // Built before the unlink so that it holds the rename's error, under the name the caller
    // knows.
    CoreError failure = CoreError::io(target.string(), error.value());
    if (attempt >= kRenameDelays.size() || !is_retryable_rename_error(error)) {
      ::unlinkat(dir_fd, temp_name.c_str(), 0);
      return std::unexpected(std::move(failure));
    }
    // Called while the temporary file still exists and before the wait, with the delay about to be
    // slept.
    if (options.retry_notifier) options.retry_notifier(failure, kRenameDelays[attempt]);
    ops.sleep(kRenameDelays[attempt]);
  }
}

// The name is made valid UTF-8 first, so the temporary name can differ from the target's in more
// than its prefix and tail.
std::string next_temp_name(const std::string& name) {
  return temp_file_name(to_valid_utf8(name), static_cast<uint32_t>(::getpid()),
                        temp_counter.fetch_add(1), subsecond_nanos());
}

}  // namespace files_internal

const RenameOps& system_rename_ops() {
  static const RenameOps ops{
      [](int dir_fd, const std::string& from, const std::string& to) {
        if (::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) == 0) return std::error_code();
        // The generic category keeps the plain errno value, which the retry test and the error
        // text both use.
        return std::error_code(errno, std::generic_category());
      },
      [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); }};
  return ops;
}

std::string temp_file_name(std::string_view file_name, uint32_t pid, uint64_t counter,
                           uint64_t nanos) {
  const std::string tail = "." + std::to_string(pid) + "." + std::to_string(counter) +
                           std::to_string(nanos) + ".tmp";
  // The 1 is the leading dot. With a NAME_MAX of 255 and the 12-byte tail ".42.7123.tmp" the limit
  // is 242, so a 250-byte name keeps up to 225 bytes plus the 17-byte tag and the result still
  // fits. The tail has at most 56 bytes, so the subtraction cannot wrap.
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
  // Without a parent path the file belongs to the current directory.
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string name = target.filename().string();
  const std::string temp_name = next_temp_name(name);
  const FileHandle dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A directory that cannot be opened is reported under the temporary file's path, the first file
  // that would have been made in it.
  if (dir_fd.get() < 0) return std::unexpected(CoreError::io((dir / temp_name).string(), errno));
  return write_atomic_at(dir_fd.get(), dir, name, temp_name, options, ops);
}

bool is_temp_name(std::string_view name) {
  return name.size() >= 4 && name.front() == '.' && name.ends_with(".tmp");
}

// Stricter than is_temp_name: two numeric fields must precede ".tmp" and a name must remain before
// them. ".a.jpg.42.7123.tmp" loses 7123, then 42, and leaves "a.jpg", so it matches; ".notes.tmp"
// has no such fields and does not.
bool is_own_temp_name(std::string_view name) {
  // ".tmp" alone passes is_temp_name with 4 characters; the size test keeps the subtraction of 5
  // below from wrapping.
  if (!is_temp_name(name) || name.size() < 5) return false;
  std::string_view rest = name.substr(1, name.size() - 5);  // {name}.{pid}.{counter}{nanos}
  for (int field = 0; field < 2; ++field) {
    // Searching from the right lets the file name itself contain dots.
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

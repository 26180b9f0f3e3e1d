#include "core/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>

#include "core/error.h"
#include "core/parallel.h"
#include "core/utf8.h"

namespace tess {
namespace fs = std::filesystem;

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

bool is_directory_entry(DIR* dir, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat info{};
  return ::fstatat(::dirfd(dir), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(info.st_mode);
}

// The entries of an open directory, which it closes.
DirListing read_listing(DIR* opened) {
  DirListing listing;
  std::unique_ptr<DIR, DirCloser> handle(opened);
  if (!handle) return listing;
  listing.listed = true;
  while (const dirent* entry = ::readdir(handle.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    listing.entries.push_back({std::string(name), is_directory_entry(handle.get(), *entry)});
  }
  return listing;
}

// The directory `below` the open directory `top` ("" for top itself),
// opened without following any link and without leaving top.
DirListing list_directory_at(int top, const std::string& below) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const int fd = int(::syscall(SYS_openat2, top, below.empty() ? "." : below.c_str(), &how,
                               sizeof how));
  if (fd < 0) return {};
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) ::close(fd);
  return read_listing(dir);
}

// A directory waiting to be walked: its path, its relative path text, and
// its path below the top of the walk.
struct Pending {
  fs::path path;
  std::string prefix;
  std::string below;
};

// How the walk lists a directory waiting to be walked.
using Lister = std::function<DirListing(const Pending&)>;

std::string relative_text(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  std::string relative;
  relative.reserve(prefix.size() + 1 + name.size());
  relative.append(prefix).append(1, '/').append(name);
  return relative;
}

// Hands the entries of one directory, listed whole and closed already, to
// the visitors and pushes the subdirectories accepted onto the stack, so that
// they are popped in listing order. False when the file visitor ended the walk.
bool visit_listing(const Pending& current, const DirListing& listing,
                   const DirectoryVisitor& directory, const FileVisitor& file,
                   std::vector<Pending>& stack, size_t worker) {
  const size_t first = stack.size();
  for (const DirEntry& entry : listing.entries) {
    if (!is_valid_utf8(entry.name)) continue;
    std::string relative = relative_text(current.prefix, entry.name);
    const WalkEntry visited{current.path, current.prefix, entry.name, relative, worker};
    if (entry.is_dir) {
      if (directory(visited)) {
        stack.push_back({current.path / entry.name, std::move(relative),
                         relative_text(current.below, entry.name)});
      }
    } else if (file && !file(visited)) {
      return false;
    }
  }
  std::reverse(stack.begin() + ptrdiff_t(first), stack.end());
  return true;
}

// The directories left to walk, shared by the threads of one walk.
class SharedStack {
 public:
  explicit SharedStack(std::vector<Pending> first) : stack_(std::move(first)) {}

  // The next directory to walk; none once every directory was walked or the
  // walk was ended.
  std::optional<Pending> take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return ended_ || !stack_.empty() || busy_ == 0; });
    if (ended_ || stack_.empty()) return std::nullopt;
    ++busy_;
    Pending next = std::move(stack_.back());
    stack_.pop_back();
    return next;
  }

  // One directory taken is walked: the subdirectories `found` wait their
  // turn; `going` false ends the walk.
  void done(std::vector<Pending>& found, bool going) {
    bool everyone = false;
    {
      std::lock_guard lock(mutex_);
      --busy_;
      ended_ = ended_ || !going;
      std::ranges::move(found, std::back_inserter(stack_));
      everyone = ended_ || found.size() > 1 || (stack_.empty() && busy_ == 0);
    }
    if (everyone) {
      ready_.notify_all();
    } else if (!found.empty()) {
      ready_.notify_one();
    }
    found.clear();
  }

 private:
  std::mutex mutex_;  // guards the members below
  std::condition_variable ready_;
  std::vector<Pending> stack_;
  size_t busy_ = 0;  // directories taken and not yet done
  bool ended_ = false;
};

// One thread of a walk on several: takes directories until none is left.
void walk_shared(SharedStack& shared, const Lister& list, const DirectoryVisitor& directory,
                 const FileVisitor& file, size_t worker) {
  std::vector<Pending> found;
  while (std::optional<Pending> current = shared.take()) {
    bool going = false;
    try {
      going = visit_listing(*current, list(*current), directory, file, found, worker);
    } catch (...) {
      found.clear();
      shared.done(found, false);  // the others end too, and the walk rethrows
      throw;
    }
    shared.done(found, going);
  }
}

bool walk_with(const Lister& list, const Pending& first, const DirectoryVisitor& directory,
               const FileVisitor& file, size_t threads) {
  const DirListing top = list(first);
  if (!top.listed) return false;
  std::vector<Pending> stack;
  bool going = visit_listing(first, top, directory, file, stack, 0);
  if (going && threads > 1 && !stack.empty()) {
    SharedStack shared(std::move(stack));
    run_in_parallel(threads,
                    [&](size_t worker) { walk_shared(shared, list, directory, file, worker); });
    return true;
  }
  while (going && !stack.empty()) {
    const Pending current = std::move(stack.back());
    stack.pop_back();
    going = visit_listing(current, list(current), directory, file, stack, 0);
  }
  return true;
}

}  // namespace

std::string listing_error_text(const fs::path& dir) {
  std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
  return handle ? "it could not be opened" : os_error_text(errno);
}

DirListing list_directory(const fs::path& dir) { return read_listing(::opendir(dir.c_str())); }

bool walk_tree(const fs::path& dir, std::string_view prefix, const DirectoryVisitor& directory,
               const FileVisitor& file, size_t threads) {
  return walk_with([](const Pending& pending) { return list_directory(pending.path); },
                   {dir, std::string(prefix), ""}, directory, file, threads);
}

bool walk_tree_at(int top, const fs::path& dir, std::string_view prefix,
                  const DirectoryVisitor& directory, const FileVisitor& file, size_t threads) {
  return walk_with([top](const Pending& pending) { return list_directory_at(top, pending.below); },
                   {dir, std::string(prefix), ""}, directory, file, threads);
}

}  // namespace tess

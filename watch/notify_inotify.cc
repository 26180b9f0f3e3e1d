// The Linux notifier: one inotify watch per directory, read by a thread of
// its own that polls the inotify descriptor and an eventfd; the destructor
// signals the eventfd and joins the thread, so no callback runs after it.
#include "watch/notify.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace tess {
namespace fs = std::filesystem;

namespace {

// Reading a file sends nothing: no access, open or close-after-reading.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

std::string errno_text(int error) { return std::strerror(error); }

WatchErrorKind error_kind(int error) {
  if (error == ENOENT || error == ENOTDIR) return WatchErrorKind::Gone;
  if (error == ENOSPC) return WatchErrorKind::Limit;  // fs.inotify.max_user_watches
  return WatchErrorKind::Other;
}

// `named`: the event names an entry of the watched directory, not the
// directory itself.
NotifyEvent event_of(uint32_t mask, fs::path path, bool named) {
  NotifyEvent event;
  if (mask & IN_CREATE) {
    event.kind = EventKind::Create;
  } else if (mask & (IN_DELETE | IN_DELETE_SELF)) {
    event.kind = EventKind::Remove;
  } else if (mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) {
    event.kind = EventKind::Rename;
  } else if (mask & (IN_MODIFY | IN_ATTRIB)) {
    event.kind = EventKind::Modify;
  } else if (mask & IN_CLOSE_WRITE) {
    event.kind = EventKind::Access;
    event.access = AccessKind::CloseWrite;
  } else {
    event.kind = EventKind::Other;
  }
  event.files = named && !(mask & IN_ISDIR);
  event.paths.push_back(std::move(path));
  return event;
}

class InotifyNotifier final : public Notifier {
 public:
  InotifyNotifier(int inotify_fd, int wake_fd, NotifyCallback callback)
      : inotify_fd_(inotify_fd), wake_fd_(wake_fd), callback_(std::move(callback)) {
    reader_ = std::thread([this] { read_events(); });
  }

  ~InotifyNotifier() override {
    const uint64_t one = 1;
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    reader_.join();
    ::close(inotify_fd_);
    ::close(wake_fd_);
  }

  std::expected<WatchId, WatchError> watch_root(const fs::path& root, bool) override {
    return add(root, kWatchMask | IN_ONLYDIR);
  }

  std::expected<WatchId, WatchError> watch(const fs::path& dir) override {
    return add(dir, kWatchMask | IN_ONLYDIR | IN_DONT_FOLLOW);
  }

  void keep_only(std::span<const WatchId> kept) override {
    const std::unordered_set<WatchId> keep(kept.begin(), kept.end());
    std::lock_guard lock(mutex_);
    for (auto it = paths_.begin(); it != paths_.end();) {
      if (keep.contains(it->first)) {
        ++it;
        continue;
      }
      // Fails only when the kernel dropped the watch already (its IN_IGNORED
      // is on the way); events still queued for it find no path.
      ::inotify_rm_watch(inotify_fd_, it->first);
      it = paths_.erase(it);
    }
  }

 private:
  std::expected<WatchId, WatchError> add(const fs::path& dir, uint32_t mask) {
    std::lock_guard lock(mutex_);
    const int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), mask);
    if (wd < 0) {
      const int error = errno;
      return std::unexpected(WatchError{error_kind(error), errno_text(error)});
    }
    // A descriptor already known is a directory that was renamed: it goes by
    // its new name from now on.
    paths_.insert_or_assign(wd, dir);
    return wd;
  }

  void read_events() {
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        lost(std::strerror(errno));
        return;
      }
      if (fds[1].revents != 0) return;
      const ssize_t length = ::read(inotify_fd_, buffer, sizeof buffer);
      if (length < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        lost(std::strerror(errno));
        return;
      }
      try {
        dispatch(buffer, static_cast<size_t>(length));
      } catch (const std::exception& error) {  // out of memory: the events are lost
        lost(error.what());
      }
    }
  }

  // Reports an error as lost notifications; nothing may escape the thread.
  void lost(const char* reason) noexcept {
    try {
      callback_(std::unexpected(std::string(reason)));
    } catch (const std::exception&) {
    }
  }

  void dispatch(const char* buffer, size_t length) {
    for (size_t offset = 0; offset + sizeof(inotify_event) <= length;) {
      inotify_event header;
      std::memcpy(&header, buffer + offset, sizeof header);
      const char* name = buffer + offset + sizeof(inotify_event);
      offset += sizeof(inotify_event) + header.len;
      if (header.mask & IN_Q_OVERFLOW) {
        NotifyEvent rescan;
        rescan.needs_rescan = true;
        callback_(std::move(rescan));
        continue;
      }
      if (header.mask & IN_IGNORED) {
        std::lock_guard lock(mutex_);
        paths_.erase(header.wd);
        continue;
      }
      // Empty for an event of the watched directory itself.
      const std::string_view entry(name, header.len == 0 ? 0 : ::strnlen(name, header.len));
      if (std::optional<fs::path> path = path_of(header.wd, entry)) {
        callback_(event_of(header.mask, std::move(*path), !entry.empty()));
      }
    }
  }

  std::optional<fs::path> path_of(int wd, std::string_view entry) {
    std::lock_guard lock(mutex_);
    const auto found = paths_.find(wd);
    if (found == paths_.end()) return std::nullopt;
    if (entry.empty()) return found->second;
    return found->second / entry;
  }

  const int inotify_fd_;
  const int wake_fd_;
  const NotifyCallback callback_;
  std::mutex mutex_;                         // guards paths_
  std::unordered_map<int, fs::path> paths_;  // watch descriptor -> directory
  std::thread reader_;
};

}  // namespace

std::expected<std::unique_ptr<Notifier>, std::string> open_inotify_notifier(
    NotifyCallback callback) {
  const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0) return std::unexpected(errno_text(errno));
  const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    const int error = errno;
    ::close(inotify_fd);
    return std::unexpected(errno_text(error));
  }
  try {
    return std::make_unique<InotifyNotifier>(inotify_fd, wake_fd, std::move(callback));
  } catch (const std::system_error& error) {  // the reader thread did not start
    ::close(inotify_fd);
    ::close(wake_fd);
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace tess

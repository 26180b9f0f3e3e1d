#include "core/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "core/utf8.h"

namespace tess {
namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string name;
  bool is_dir = false;
};

// One directory being walked: its entries as listed and the next to handle.
struct Frame {
  fs::path path;
  std::string prefix;
  std::vector<Entry> entries;
  size_t next = 0;
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

bool is_directory_entry(const fs::path& path, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The entries with valid Unicode names, in listing order; none when the
// directory cannot be listed. The listing is closed before the walk goes
// deeper, so a deep tree holds no file descriptors.
Frame list_directory(fs::path path, std::string prefix) {
  Frame frame{std::move(path), std::move(prefix), {}, 0};
  std::unique_ptr<DIR, DirCloser> listing(::opendir(frame.path.c_str()));
  if (!listing) return frame;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !is_valid_utf8(name)) continue;
    frame.entries.push_back({std::string(name), is_directory_entry(frame.path / name, *entry)});
  }
  return frame;
}

}  // namespace

void visit_images_below(const SourceFilter& filter, const fs::path& dir, std::string_view prefix,
                        const ImageVisitor& visitor) {
  // An explicit stack: a very deep tree must not exhaust the thread's stack.
  std::vector<Frame> stack;
  stack.push_back(list_directory(dir, std::string(prefix)));
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.entries.size()) {
      stack.pop_back();
      continue;
    }
    const Entry& entry = frame.entries[frame.next++];
    const std::string relative =
        frame.prefix.empty() ? entry.name : frame.prefix + "/" + entry.name;
    const fs::path full = frame.path / entry.name;
    if (entry.is_dir) {
      if (!skips_directory(filter, relative)) stack.push_back(list_directory(full, relative));
      continue;
    }
    const auto key = parse_source_key(relative);
    if (!key || !accepts_source_key(filter, *key)) continue;
    if (const auto stat = read_file_stat(full)) visitor(*key, *stat);
  }
}

}  // namespace tess

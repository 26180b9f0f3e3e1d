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

// One directory being walked: its entries as listed and the next to handle.
struct Frame {
  fs::path path;
  std::string prefix;
  std::vector<DirEntry> entries;
  size_t next = 0;
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

bool is_directory_entry(const fs::path& dir, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat info{};
  return ::lstat((dir / entry.d_name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The directory's entries with valid Unicode names. The listing is closed
// before the walk goes deeper, so a deep tree holds no file descriptors.
Frame list_frame(fs::path path, std::string prefix) {
  DirListing listing = list_directory(path);
  std::erase_if(listing.entries, [](const DirEntry& entry) { return !is_valid_utf8(entry.name); });
  return {std::move(path), std::move(prefix), std::move(listing.entries), 0};
}

}  // namespace

DirListing list_directory(const fs::path& dir) {
  DirListing listing;
  std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
  if (!handle) return listing;
  listing.listed = true;
  while (const dirent* entry = ::readdir(handle.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    listing.entries.push_back({std::string(name), is_directory_entry(dir, *entry)});
  }
  return listing;
}

void visit_images_below(const SourceFilter& filter, const fs::path& dir, std::string_view prefix,
                        const ImageVisitor& visitor) {
  // An explicit stack: a very deep tree must not exhaust the thread's stack.
  std::vector<Frame> stack;
  stack.push_back(list_frame(dir, std::string(prefix)));
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.entries.size()) {
      stack.pop_back();
      continue;
    }
    const DirEntry& entry = frame.entries[frame.next++];
    const std::string relative =
        frame.prefix.empty() ? entry.name : frame.prefix + "/" + entry.name;
    const fs::path full = frame.path / entry.name;
    if (entry.is_dir) {
      if (!skips_directory(filter, relative)) stack.push_back(list_frame(full, relative));
      continue;
    }
    const auto key = parse_source_key(relative);
    if (!key || !accepts_source_key(filter, *key)) continue;
    if (const auto stat = read_file_stat(full)) visitor(*key, *stat);
  }
}

}  // namespace tess

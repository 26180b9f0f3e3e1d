#include "watch/cache_tree.h"

#include <string_view>
#include <system_error>
#include <vector>

#include "core/files.h"
#include "core/walk.h"

namespace tess {

namespace fs = std::filesystem;

std::optional<fs::path> cache_counterpart_dir(const fs::path& cache_dir, const SourceKey& key) {
  fs::path dir = cache_dir;
  std::string_view rest = key.text();
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    dir /= std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    std::error_code error;
    if (fs::symlink_status(dir, error).type() != fs::file_type::directory) return std::nullopt;
  }
  return dir;
}

void remove_empty_dirs(const fs::path& cache_dir, const fs::path& dir) {
  // Every real directory of the tree, parents before children; tried in the
  // reverse order so that a parent is emptied before its turn.
  std::vector<fs::path> dirs{dir};
  for (size_t i = 0; i < dirs.size(); ++i) {
    for (const DirEntry& entry : list_directory(dirs[i]).entries) {
      if (entry.is_dir) dirs.push_back(dirs[i] / entry.name);
    }
  }
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) remove_empty_dirs_below(cache_dir, *it);
}

}  // namespace tess

/*
 * Empties or surveys the cache by walking its directories and working back from each file name to
 * its original. scan_cache gathers original keys and temporary files for each worker and then
 * merges them; the two listing functions are single-threaded calls of it. reset_cache deletes
 * through remove_cache_files, which hands matching files to a callback, while
 * remove_stale_temp_files works on the temporary files of an earlier scan.
 */
#include "worker/cache_files.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <span>
#include <unordered_set>

#include "core/files/atomic_write.h"
#include "core/files/cache_tree.h"
#include "core/files/directories.h"
#include "core/files/whole_file.h"
#include "core/state.h"
#include "core/walk.h"

namespace tess {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> lower_extensions(const std::vector<std::string>& extensions) {
  std::vector<std::string> lower = extensions;
  for (std::string& extension : lower) {
    std::ranges::transform(extension, extension.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
  }
  return lower;
}


}  // namespace

// An error returns at once and undoes nothing: files already removed stay removed. The settings
// file and the records go only after the walk has succeeded.
Result<uint64_t> reset_cache(Converter converter) {
  converter.store.reset();  // records/ is removed below
  const Config& config = converter.config;
  // An unknown layout is let through because the reset discards the settings file anyway; another
  // error stops here, before a file is deleted.
  if (auto check = check_state_settings(config);
      !check && check.error().kind != ErrorKind::UnknownLayout) {
    return std::unexpected(std::move(check.error()));
  }
  uint64_t removed = 0;
  auto remover = [&](const fs::path& file, bool) -> Status {
    auto gone = remove_file_below(converter.cache_base, file);
    if (!gone) return std::unexpected(std::move(gone.error()));
    ++removed;
    return {};
  };
  // remove_cache_files lowers each name before matching, so the extensions are given in lower case
  // as well.
  if (auto walked = remove_cache_files(converter.cache_base, config.cache_dir,
                                       lower_extensions(config.extensions), remover);
      !walked) {
    return std::unexpected(std::move(walked.error()));
  }
  if (auto gone = remove_if_exists(settings_path(config.state_dir)); !gone) {
    return std::unexpected(std::move(gone.error()));
  }
  if (auto gone = remove_tree(records_dir(config.state_dir)); !gone) {
    return std::unexpected(std::move(gone.error()));
  }
  return removed;
}

CacheScan scan_cache(const Config& config, const TreeBase& base, const fs::path& dir,
                     std::string_view prefix, const std::function<bool(std::string_view)>& wanted,
                     size_t threads) {
  // A key's files all lie in one directory, whose entries the walk hands
  // over together to one thread, so duplicates are found there. Hidden
  // directories are left alone: neither variants nor temporary files are
  // written there.
  struct WorkerScan {
    CacheScan found;
    std::string seen_prefix;
    std::unordered_set<std::string> seen;
  };
  // Each worker writes only to its own slot, so the results need no lock. One slot exists even for
  // threads 0, since front() is read below.
  std::vector<WorkerScan> workers(std::max<size_t>(threads, 1));
  walk_below(
      base, dir, prefix, [](const WalkEntry& entry) { return !entry.name.starts_with('.'); },
      [&](const WalkEntry& entry) {
        WorkerScan& scan = workers[entry.worker];
        if (entry.name.starts_with('.')) {
          if (is_own_temp_name(entry.name)) scan.found.temp_files.push_back(entry.path());
          return true;
        }
        auto original = cached_original_name(entry.name, config.extensions);
        if (!original) return true;
        const std::string relative =
            entry.prefix.empty() ? *original : std::string(entry.prefix) + "/" + *original;
        if (wanted && !wanted(relative)) return true;
        auto key = parse_source_key(relative);
        if (!key) return true;
        // A new directory empties the set, so it holds the keys of one directory at a time and
        // stays small.
        if (entry.prefix != scan.seen_prefix) {
          scan.seen_prefix = entry.prefix;
          scan.seen.clear();
        }
        // a/B.JPG.webp and a/B.JPG.webp.none both give a/B.JPG; the second insert fails and the
        // key is not added again.
        if (scan.seen.insert(key->text()).second) scan.found.originals.push_back(std::move(*key));
        return true;
      },
      threads);
  // With one thread this is already the whole result, still in walk order.
  CacheScan scan = std::move(workers.front().found);
  for (WorkerScan& worker : std::span(workers).subspan(1)) {
    std::ranges::move(worker.found.originals, std::back_inserter(scan.originals));
    std::ranges::move(worker.found.temp_files, std::back_inserter(scan.temp_files));
  }
  return scan;
}

std::vector<SourceKey> list_cached_originals(const Config& config) {
  return scan_cache(config, config.cache_dir, config.cache_dir, "").originals;
}

std::vector<SourceKey> list_cached_originals_below(const Converter& converter, const fs::path& dir,
                                                   std::string_view prefix) {
  return scan_cache(converter.config, converter.cache_base, dir, prefix).originals;
}

Status remove_cache_files(const TreeBase& base, const fs::path& dir,
                          const std::vector<std::string>& extensions,
                          const CacheFileRemover& remover) {
  Status status;
  // Unlike scan_cache, this walk enters hidden directories and does not pass over hidden names.
  Status walked = walk_below(
      base, dir, "", [](const WalkEntry&) { return true; },
      [&](const WalkEntry& entry) {
        // The lowered copy serves only the matching, so an ending .NONE counts as a marker too;
        // the remover still gets the path as spelled on disk.
        std::string name(entry.name);
        std::ranges::transform(name, name.begin(),
                               [](unsigned char c) { return char(std::tolower(c)); });
        if (!cached_original_name(name, extensions)) return true;
        status = remover(entry.path(), name.ends_with(".none"));
        // False ends the walk; the remover's error waits in status and is returned below.
        return status.has_value();
      });
  if (!walked) return walked;
  return status;
}

uint64_t remove_stale_temp_files(const Converter& converter,
                                 const std::vector<fs::path>& temp_files,
                                 std::chrono::system_clock::time_point cutoff) {
  uint64_t removed = 0;
  for (const fs::path& file : temp_files) {
    // A file that is too young or cannot be removed is not counted, and the sweep goes on with the
    // next.
    auto gone = remove_file_older_below(converter.cache_base, file, cutoff);
    if (gone && *gone) ++removed;
  }
  return removed;
}

}  // namespace tess

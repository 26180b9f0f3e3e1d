// Inventories: one full pass over a site. Every original under root goes to
// process_image through a pool of worker threads; then what belongs to
// vanished originals is pruned, temporary files left by killed writers are
// removed, and "run.summary" tells the counts. An inventory that could not
// see the whole site, or whose site lock was taken over, prunes nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/lock.h"
#include "core/layout.h"
#include "core/record.h"
#include "worker/converter.h"
#include "worker/count.h"
#include "worker/process_image.h"

namespace tess {

struct RunStats : OutcomeCounts {
  // "{key}: {error}", in the order the workers finished, each logged once
  // where it happened.
  std::vector<std::string> errors;
  uint64_t fresh = 0;
  uint64_t pruned = 0;
  bool incomplete = false;  // stopped with originals left, or root could not be listed
  bool disk_low = false;
  // The cache directory itself was refused or could not be made: the run
  // stopped there, and said so once.
  bool cache_refused = false;
};

// Runs one inventory on the calling thread; the watcher passes the trigger
// ("start", "schedule", "overflow", "burst") and no time limit.
Result<RunStats> perform_inventory(const Converter& converter, std::string_view trigger,
                                   std::optional<std::chrono::milliseconds> time_limit = {});

// Converts the keys through the worker pool as an inventory does, in sorted
// order, without its walk, prune or summary: a tree moved into the site at
// once. A set `cancel` (a requested stop) ends it after the images in hand.
Result<RunStats> convert_keys(const Converter& converter, std::vector<SourceKey> keys,
                              std::shared_ptr<const std::atomic<bool>> cancel);

// Adds the keys of the originals below `dir` (whose relative path is
// `prefix`) to `keys`, in listing order; with more than one of `threads`, the
// directories are listed on that many threads and the order is not fixed.
// False when `dir` itself could not be listed; what cannot be listed below
// it is skipped.
bool list_site_images(const Converter& converter, const std::filesystem::path& dir,
                      std::string_view prefix, std::vector<SourceKey>& keys, size_t threads = 1);
// The same with the site's image filter alone.
bool list_site_images(const SourceFilter& filter, const std::filesystem::path& dir,
                      std::string_view prefix, std::vector<SourceKey>& keys, size_t threads = 1);

// Sorts the keys in byte order, the order of an inventory, on up to
// `threads` threads.
void sort_keys(std::vector<SourceKey>& keys, size_t threads);

// The shared state of one inventory's workers.
struct PoolContext {
  explicit PoolContext(const Converter& c, std::vector<SourceKey> sorted_keys)
      : converter(c), keys(std::move(sorted_keys)) {}
  const Converter& converter;
  const std::vector<SourceKey> keys;
  std::atomic<size_t> next{0};  // the next of the keys to hand out; past the end once all were
  std::mutex stats_mutex;       // guards stats
  RunStats stats;
  // The fresh keys, most of an inventory's, are counted here without the
  // lock, and into stats once the workers have ended.
  std::atomic<uint64_t> fresh{0};
  std::atomic<bool> stop{false};
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::shared_ptr<const LockState> lock;  // the site lock; lost: no more keys are handed out
  std::shared_ptr<const std::atomic<bool>> cancel;  // set: no more keys are handed out
};

// The number of worker threads for `jobs`: at least 1, at most the
// processors available to the process.
size_t pool_size(uint64_t jobs);

// Runs pool_size(jobs) workers and returns when all have ended. A thread that
// cannot be started is an error line; with no thread at all, the error.
Status run_pool(PoolContext& context);
void worker_loop(PoolContext& context);

// Counts one result of process_image.
void add_image_result(RunStats& stats, const ImageResult& result);

// Removes the variants, markers and records of originals that are gone, and
// the temporary files that killed writers left in the cache, in one walk of
// the cache, counting them into `stats.pruned`. `looked_at` (sorted) holds
// the keys that process_image took in this same inventory: each found its
// original then or pruned it itself, so they are not looked at a second time.
// An original whose own files cannot be removed is logged as "fs.error" and
// becomes an error line, and the prune goes on with the others; an error that
// every original would meet (the cache directory itself, the record listing)
// is logged once and ends the prune as an error line too.
void prune_vanished(const Converter& converter, RunStats& stats,
                    std::span<const SourceKey> looked_at = {});

// Whether the key no longer names an original of the site. An original that
// exists but cannot be examined is not gone.
bool source_gone(const Converter& converter, const SourceKey& key);

}  // namespace tess

#include "worker/inventory.h"

#include "worker/cache_files.h"
#include "worker/outcome_events.h"
#include "worker/site_lock.h"
#include "worker/variant_files.h"

#include <algorithm>
#include <exception>
#include <future>
#include <iterator>
#include <ranges>
#include <system_error>
#include <thread>
#include <utility>

#include "codec/processors.h"
#include "core/config/path_text.h"
#include "core/files/whole_file.h"
#include "core/log/events.h"
#include "core/parallel.h"
#include "core/record_store.h"
#include "core/walk.h"

namespace tess {

namespace fs = std::filesystem;

namespace {

// Runs task(i) for each i below `count`, on up to `threads` threads at once,
// the caller's among them, each taking the next i.
void for_each_in_parallel(size_t count, size_t threads, const std::function<void(size_t)>& task) {
  std::atomic<size_t> next{0};
  run_in_parallel(std::min(count, threads), [&](size_t) {
    for (size_t i = next++; i < count; i = next++) task(i);
  });
}

// Drops the keys for which `keep` fails, keeping the order of the others.
// The tests run on up to `threads` threads, each taking the next slice of
// keys.
template <typename Keep>
void keep_if_in_parallel(std::vector<SourceKey>& keys, size_t threads, const Keep& keep) {
  constexpr size_t kSlice = 256;
  std::vector<char> kept(keys.size());
  const size_t slices = (keys.size() + kSlice - 1) / kSlice;
  for_each_in_parallel(slices, threads, [&](size_t slice) {
    const size_t end = std::min((slice + 1) * kSlice, keys.size());
    for (size_t i = slice * kSlice; i < end; ++i) {
      try {
        kept[i] = keep(keys[i]);
      } catch (...) {
        // A key that could not be tested is kept: nothing is removed on a doubt.
      }
    }
  });
  size_t out = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!kept[i]) continue;
    // Never onto itself: a string moved onto itself may be left empty.
    if (out != i) keys[out] = std::move(keys[i]);
    ++out;
  }
  keys.erase(keys.begin() + ptrdiff_t(out), keys.end());
}

}  // namespace

void sort_keys(std::vector<SourceKey>& keys, size_t threads) {
  // Each thread sorts a run of the keys, then neighbouring runs are merged,
  // in pairs at once, until one run is left.
  constexpr size_t kSmallest = 4096;  // fewer keys a thread are sorted by one
  const size_t runs = std::clamp<size_t>(keys.size() / kSmallest, 1, std::max<size_t>(threads, 1));
  const auto at = [&](size_t run, size_t width) {
    return keys.begin() + ptrdiff_t(std::min(keys.size(), keys.size() * run * width / runs));
  };
  for_each_in_parallel(runs, runs, [&](size_t run) { std::sort(at(run, 1), at(run + 1, 1)); });
  for (size_t width = 1; width < runs; width *= 2) {
    const size_t pairs = (runs + 2 * width - 1) / (2 * width);
    for_each_in_parallel(pairs, pairs, [&](size_t pair) {
      const size_t first = 2 * pair;
      std::inplace_merge(at(first, width), at(first + 1, width), at(first + 2, width));
    });
  }
}

bool list_site_images(const Converter& converter, const fs::path& dir, std::string_view prefix,
                      std::vector<SourceKey>& keys, size_t threads) {
  return list_site_images(converter.source_filter, dir, prefix, keys, threads);
}

bool list_site_images(const SourceFilter& filter, const fs::path& dir, std::string_view prefix,
                      std::vector<SourceKey>& keys, size_t threads) {
  // Each walking thread adds to a list of its own.
  std::vector<std::vector<SourceKey>> found(std::max<size_t>(threads, 1));
  const bool listed = walk_tree(
      dir, prefix, [&](const WalkEntry& entry) { return !skips_directory(filter, entry.relative); },
      [&](const WalkEntry& entry) {
        auto key = parse_source_key(entry.relative);
        if (key && accepts_source_key(filter, *key)) found[entry.worker].push_back(std::move(*key));
        return true;
      },
      threads);
  for (std::vector<SourceKey>& part : found) std::ranges::move(part, std::back_inserter(keys));
  return listed;
}

size_t pool_size(uint64_t jobs) {
  return size_t(std::clamp<uint64_t>(jobs, 1, std::max<uint64_t>(available_processors(), 1)));
}

void add_image_result(RunStats& stats, const ImageResult& result) {
  if (const auto* converted = std::get_if<ImageConverted>(&result)) {
    stats.add(converted->record);
  } else if (std::holds_alternative<ImageFresh>(result)) {
    ++stats.fresh;
  } else if (std::holds_alternative<ImageDiskLow>(result)) {
    stats.disk_low = true;
  }
}

namespace {

// Adds an original's error to the stats. The first error of the cache
// directory itself, which every original left would meet, is logged once and
// makes the run incomplete; the ones met meanwhile by other workers are
// passed over.
void add_key_error(const Converter& converter, RunStats& stats, const SourceKey& key,
                   const CoreError& error) {
  if (error.kind != ErrorKind::CacheBase) {
    stats.errors.push_back(key.text() + ": " + fmt_core_error(error));
    return;
  }
  stats.incomplete = true;
  if (std::exchange(stats.cache_refused, true)) return;
  std::string text = fmt_core_error(error);
  log_to(*converter.logger, events::kFsError,
         {{"path", error.path},
          {"error", text + "; this inventory converts and prunes nothing more"}});
  stats.errors.push_back(std::move(text));
}

}  // namespace

void worker_loop(PoolContext& context) {
  for (;;) {
    if ((context.deadline && std::chrono::steady_clock::now() >= *context.deadline) ||
        (context.lock && context.lock->lost()) || (context.cancel && context.cancel->load())) {
      context.stop.store(true, std::memory_order_relaxed);
    }
    if (context.stop.load(std::memory_order_relaxed)) {
      const bool left = context.next.load() < context.keys.size();
      std::lock_guard lock(context.stats_mutex);
      if (left && !context.stats.disk_low) context.stats.incomplete = true;
      return;
    }
    const size_t index = context.next.fetch_add(1);
    if (index >= context.keys.size()) return;
    const SourceKey* key = &context.keys[index];
    ImageResult result = process_image(context.converter, *key);
    if (std::holds_alternative<ImageFresh>(result)) {
      context.fresh.fetch_add(1, std::memory_order_relaxed);
    } else if (std::holds_alternative<ImageDiskLow>(result)) {
      {
        std::lock_guard lock(context.stats_mutex);
        context.stats.disk_low = true;
      }
      context.stop.store(true, std::memory_order_relaxed);
    } else if (const auto* error = std::get_if<CoreError>(&result)) {
      // The cache directory itself fails as it would for every key left.
      if (error->kind == ErrorKind::CacheBase) context.stop.store(true, std::memory_order_relaxed);
      std::lock_guard lock(context.stats_mutex);
      add_key_error(context.converter, context.stats, *key, *error);
    } else {
      std::lock_guard lock(context.stats_mutex);
      add_image_result(context.stats, result);
    }
  }
}

Status run_pool(PoolContext& context) {
  const size_t wanted = pool_size(context.converter.config.jobs);
  std::vector<std::jthread> threads;
  threads.reserve(wanted);
  std::string start_error;
  for (size_t i = 0; i < wanted; ++i) {
    try {
      threads.emplace_back([&context] {
        try {
          worker_loop(context);
        } catch (...) {
          // process_image contains every conversion's exceptions; what is
          // left (a failed allocation of an error line) stops this worker
          // only, and the keys it leaves make the run incomplete.
        }
      });
    } catch (const std::system_error& e) {
      start_error = e.what();
      break;
    }
  }
  if (threads.empty()) {
    return std::unexpected(CoreError::io_message(
        display_path(context.converter.config.root),
        "could not start a worker thread: " + start_error));
  }
  if (threads.size() < wanted) {
    std::string text = "worker threads: started " + std::to_string(threads.size()) + " of " +
                       std::to_string(wanted) + ": " + start_error;
    log_to(*context.converter.logger, events::kFsError, {{"error", text}});
    std::lock_guard lock(context.stats_mutex);
    context.stats.errors.push_back(std::move(text));
  }
  threads.clear();  // joins every worker
  context.stats.fresh += context.fresh.load();
  // Keys left by workers that ended early: no prune may follow.
  if (context.next.load() < context.keys.size() && !context.stats.disk_low) {
    context.stats.incomplete = true;
  }
  return {};
}

bool source_gone(const Converter& converter, const SourceKey& key) {
  if (!accepts_source_key(converter.source_filter, key)) return true;
  auto gone = regular_file_gone(source_path(key, converter.config.root));
  return gone && *gone;
}

namespace {

// Whether the sorted keys hold this key text.
bool holds_key(std::span<const SourceKey> sorted, std::string_view text) {
  const auto found = std::ranges::lower_bound(sorted, text, std::less<>{}, &SourceKey::text);
  return found != sorted.end() && found->text() == text;
}

// The keys of the store's records that `looked_at` (sorted) does not hold,
// in byte order.
Result<std::vector<SourceKey>> unseen_record_keys(const RecordStore& store,
                                                  std::span<const SourceKey> looked_at) {
  auto texts = list_record_keys(store);
  if (!texts) return std::unexpected(std::move(texts.error()));
  std::vector<SourceKey> keys;
  auto seen = looked_at.begin();  // both lists are in byte order
  for (const std::string& text : *texts) {
    while (seen != looked_at.end() && seen->text() < text) ++seen;
    if (seen != looked_at.end() && seen->text() == text) continue;
    if (auto key = parse_source_key(text)) keys.push_back(std::move(*key));
  }
  return keys;
}

// Temporary files older than this were left by a writer that was killed.
constexpr auto kTempFileAge = std::chrono::minutes(10);

void remove_temp_files_left(const Converter& converter,
                            const std::vector<fs::path>& temp_files) {
  const uint64_t removed = remove_stale_temp_files(
      converter, temp_files, std::chrono::system_clock::now() - kTempFileAge);
  if (removed == 0) return;
  log_to(*converter.logger, events::kPruneTemp, {{"removed", removed}},
         "removed " + std::to_string(removed) +
             " temporary files older than 10 minutes from the cache");
}

}  // namespace

void prune_vanished(const Converter& converter, RunStats& stats,
                    std::span<const SourceKey> looked_at) {
  // The keys behind cache files and records that the inventory did not look
  // at, each tested once although most originals have both. The records are
  // listed while the cache is walked (or after it, when no thread can be
  // started for them).
  std::future<Result<std::vector<SourceKey>>> recorded;
  if (converter.store) {
    recorded = std::async(std::launch::async | std::launch::deferred, unseen_record_keys,
                          std::cref(*converter.store), looked_at);
  }
  const Config& config = converter.config;
  CacheScan cache = scan_cache(
      config, converter.cache_base, config.cache_dir, "",
      [&](std::string_view text) { return !holds_key(looked_at, text); }, pool_size(config.jobs));
  std::vector<SourceKey> candidates = std::move(cache.originals);
  std::ranges::sort(candidates);
  if (recorded.valid()) {
    auto keys = recorded.get();
    if (!keys) {
      log_store_error(converter, keys.error());
      stats.errors.push_back(fmt_core_error(keys.error()));
      return;
    }
    const auto cached = ptrdiff_t(candidates.size());
    std::ranges::move(*keys, std::back_inserter(candidates));
    // Record keys come in byte order already.
    std::inplace_merge(candidates.begin(), candidates.begin() + cached, candidates.end());
  }
  const auto duplicates = std::ranges::unique(candidates);
  candidates.erase(duplicates.begin(), duplicates.end());
  // The tests only read metadata, so they share the workers' parallelism.
  keep_if_in_parallel(candidates, pool_size(converter.config.jobs),
                      [&](const SourceKey& key) { return source_gone(converter, key); });
  for (const SourceKey& key : candidates) {
    auto removed = prune_image(converter, key);
    if (!removed) {
      log_key_error(converter, key, removed.error());
      add_key_error(converter, stats, key, removed.error());
      if (stats.cache_refused) return;
    } else if (*removed) {
      log_to(*converter.logger, events::kPrune, {{"path", key.text()}});
      ++stats.pruned;
    }
  }
  remove_temp_files_left(converter, cache.temp_files);
}

namespace {

Result<RunStats> run_inventory(const Converter& converter, std::string_view trigger,
                               std::optional<std::chrono::milliseconds> time_limit) {
  const auto start = std::chrono::steady_clock::now();
  log_to(*converter.logger, events::kRunStart, {{"trigger", std::string(trigger)}});

  // Listing and sorting share the workers' parallelism.
  const size_t threads = pool_size(converter.config.jobs);
  std::vector<SourceKey> keys;
  bool whole_site = true;
  if (auto root = converter.canonical_root->refresh(converter.config.root); !root) {
    log_to(*converter.logger, events::kFsError,
           {{"path", display_path(converter.config.root)},
            {"error", fmt_core_error(root.error())}});
    whole_site = false;
  } else if (!list_site_images(converter, converter.config.root, "", keys, threads)) {
    log_to(*converter.logger, events::kFsError,
           {{"path", display_path(converter.config.root)},
            {"error", "the root cannot be listed: " +
                          listing_error_text(converter.config.root) +
                          "; nothing is pruned"}});
    whole_site = false;
  }
  sort_keys(keys, threads);

  PoolContext context(converter, std::move(keys));
  if (time_limit) context.deadline = start + *time_limit;
  context.lock = held_lock_state(site_lock_path(converter.config));
  if (auto ran = run_pool(context); !ran) return std::unexpected(std::move(ran.error()));
  RunStats stats = std::move(context.stats);
  // The site is another process's now: nothing more is changed in it.
  if (!whole_site || (context.lock && context.lock->lost())) stats.incomplete = true;

  if (!stats.incomplete && !stats.disk_low) prune_vanished(converter, stats, context.keys);

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  log_to(*converter.logger, events::kRunSummary,
         {{"trigger", std::string(trigger)},
          {"converted", stats.converted},
          {"fresh", stats.fresh},
          {"adopted", stats.adopted},
          {"rejected", stats.rejected},
          {"unsupported", stats.unsupported},
          {"failed", stats.failed},
          {"pruned", stats.pruned},
          {"bytes_before", stats.bytes_before},
          {"bytes_after", stats.bytes_after},
          {"ms", uint64_t(ms)},
          {"incomplete", stats.incomplete},
          {"disk_low", stats.disk_low},
          {"errors", uint64_t(stats.errors.size())}});
  return stats;
}

}  // namespace

namespace {

// What `run` gives, or an internal error (a failed allocation) as an error.
template <typename Run>
Result<RunStats> contained(const Converter& converter, const Run& run) {
  try {
    return run();
  } catch (const std::exception& e) {
    return std::unexpected(CoreError::io_message(display_path(converter.config.root),
                                                 std::string("internal error: ") + e.what()));
  }
}

}  // namespace

Result<RunStats> perform_inventory(const Converter& converter, std::string_view trigger,
                                   std::optional<std::chrono::milliseconds> time_limit) {
  return contained(converter, [&] { return run_inventory(converter, trigger, time_limit); });
}

Result<RunStats> convert_keys(const Converter& converter, std::vector<SourceKey> keys,
                              std::shared_ptr<const std::atomic<bool>> cancel) {
  return contained(converter, [&]() -> Result<RunStats> {
    sort_keys(keys, pool_size(converter.config.jobs));
    PoolContext context(converter, std::move(keys));
    context.lock = held_lock_state(site_lock_path(converter.config));
    context.cancel = std::move(cancel);
    if (auto ran = run_pool(context); !ran) return std::unexpected(std::move(ran.error()));
    return std::move(context.stats);
  });
}

}  // namespace tess

#include "cli/status.h"

#include "cli/figures.h"
#include "cli/last_run.h"
#include "cli/system.h"
#include "core/config/enums.h"
#include "core/config/values.h"
#include "core/counted.h"
#include "core/disk.h"
#include "core/layout.h"
#include "core/record_store.h"
#include "core/state.h"
#include "worker/count.h"
#include "worker/freshness.h"
#include "worker/inventory.h"

namespace tess {

namespace {

// The site's counts and why they do not come from the records, if they do not.
struct CountsSource {
  SiteCounts counts;
  std::string without_records;  // "records are off", "no records yet", or the store's error
  std::optional<std::string> store_error;
};

Result<CountsSource> gather_counts(const Config& config) {
  CountsSource source;
  std::optional<RecordStore> store;
  if (config.records == Records::Off) {
    source.without_records = "records are off";
  } else if (Result<std::optional<RecordStore>> opened = open_record_store_read_only(config); !opened) {
    source.store_error = "records cannot be opened: " + fmt_core_error(opened.error());
  } else if (!*opened) {
    source.without_records = "no records yet";
  } else {
    store = std::move(*opened);
  }
  Result<SiteCounts> counts = count_site(config, store);
  if (!counts) {
    source.store_error = "records cannot be read: " + fmt_core_error(counts.error());
    counts = count_site(config, std::nullopt);
    if (!counts) return std::unexpected(std::move(counts.error()));
  }
  if (source.store_error) source.without_records = *source.store_error;
  source.counts = *counts;
  return source;
}

struct ImageCounts {
  uint64_t originals = 0;
  uint64_t unconverted = 0;
};

ImageCounts count_images(const Config& config) {
  ImageCounts counts;
  std::vector<SourceKey> keys;
  list_site_images(build_source_filter(config), config.root, "", keys);
  for (const SourceKey& key : keys) {
    const std::optional<FileStat> stat = read_file_stat(source_path(key, config.root));
    if (!stat) continue;
    ++counts.originals;
    if (!variants_current(config, key, stat->mtime, stat->mtime_nsec)) ++counts.unconverted;
  }
  return counts;
}

std::string last_run_line(bool watcher, const Json& last_run) {
  std::string finished = "?", trigger = "?";
  uint64_t converted = 0;
  bool incomplete = false;
  if (last_run.is_object()) {
    if (auto it = last_run.find("finished"); it != last_run.end() && it->is_string()) finished = it->get<std::string>();
    if (auto it = last_run.find("trigger"); it != last_run.end() && it->is_string()) trigger = it->get<std::string>();
    if (auto it = last_run.find("converted"); it != last_run.end() && it->is_number_unsigned()) {
      converted = it->get<uint64_t>();
    }
    if (auto it = last_run.find("incomplete"); it != last_run.end()) incomplete = *it == true;
  }
  std::string shown;
  for (char c : finished) shown += c == 'T' ? std::string(" ") : c == 'Z' ? std::string(" UTC") : std::string(1, c);
  return std::string(watcher ? "last inventory " : "last run ") + shown + " (" + trigger + ", " +
         std::to_string(converted) + " converted" + (incomplete ? ", stopped at --max-time" : "") + ")";
}

}  // namespace

int print_status(const OutputMode& mode, bool watcher, const LoadedConfig& loaded,
                 const std::optional<StatusSection>& section) {
  const Config& config = loaded.config;
  Result<StateCheck> check = check_state_settings(config);
  if (!check) return report_error(mode, exit_code_of(check.error().kind), fmt_core_error(check.error()));
  const std::optional<std::string> reset_reason = describe_conversion_change_reset(*check);
  Result<CountsSource> gathered = gather_counts(config);
  if (!gathered) return report_error(mode, exit_code_of(gathered.error().kind), fmt_core_error(gathered.error()));
  const SiteCounts& counts = gathered->counts;
  const ImageCounts images = count_images(config);
  const std::optional<uint64_t> free = current_free_bytes(new_disk_monitor(config));
  const bool suspended = config.min_free > 0 && free && *free < config.min_free;
  const std::optional<Json> last_run = read_last_run(config);

  Json object;
  object["root"] = path_display(config.root);
  object["cache_dir"] = path_display(config.cache_dir);
  object["state_dir"] = path_display(config.state_dir);
  object["policy"] = keyword(config.policy);
  object["originals"] = images.originals;
  object["converted"] = counts.converted;
  object["unconverted"] = images.unconverted;
  object["adopted"] = counts.adopted;
  object["rejected"] = counts.rejected;
  object["unsupported"] = counts.unsupported;
  object["failed"] = counts.failed;
  object["bytes_before"] = counts.bytes_before;
  object["bytes_after"] = counts.bytes_after;
  object["from_records"] = counts.from_records;
  // Beside the fixed members: why a store that exists gave no counts, the
  // JSON form of the records part of the outcomes line.
  object["records_error"] = gathered->store_error ? Json(*gathered->store_error) : Json(nullptr);
  object["free_bytes"] = free ? Json(*free) : Json(nullptr);
  object["min_free_bytes"] = config.min_free;
  object["suspended"] = suspended;
  object["reset_needed"] = reset_reason.has_value();
  object["reset_reason"] = reset_reason ? Json(*reset_reason) : Json(nullptr);
  object["last_run"] = last_run ? *last_run : Json(nullptr);
  if (section) object[section->name] = section->value;
  print_json(mode, object);

  print_line(mode, counted(images.originals, "original", "originals", grouped_count));
  if (counts.from_records) {
    print_line(mode, "  adopted " + grouped_count(counts.adopted) + "   rejected " + grouped_count(counts.rejected) +
                         "   unsupported " + grouped_count(counts.unsupported) + "   failed " +
                         grouped_count(counts.failed));
  } else {
    print_line(mode, "  adopted " + grouped_count(counts.adopted) + "   not adopted " +
                         grouped_count(counts.rejected) + " (rejected, unsupported or failed; " +
                         gathered->without_records + ")");
  }
  print_line(mode, "  " + human_bytes(counts.bytes_before) + " \u2192 " + human_bytes(counts.bytes_after) + " (" +
                       signed_percent(counts.bytes_before, counts.bytes_after) + ")");
  if (images.unconverted > 0) {
    print_line(mode, "  unconverted " + grouped_count(images.unconverted) + " (" +
                         (watcher ? "converted as they change, or by the next inventory" : "the next run converts them") +
                         ")");
  }
  const std::string min_free = "(min_free " + size_text(config.min_free) + ")";
  print_line(mode, free ? "free space " + human_bytes(*free) + " " + min_free : "free space unknown " + min_free);
  if (suspended) {
    print_line(mode, "conversions are suspended: free space is below min_free (disk.low); originals are served");
  }
  if (last_run) print_line(mode, last_run_line(watcher, *last_run));
  if (reset_reason) {
    print_line(mode, watcher ? "the cache was built with other conversion settings: restart tessaline-watch to rebuild it"
                             : "reset needed: " + *reset_reason);
  }
  return 0;
}

}  // namespace tess

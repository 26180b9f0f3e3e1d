/*
 * Gathers one snapshot of a site and then renders it twice, as text lines and as a JSON object.
 * print_status calls gather_status, which checks the state settings first and then collects the
 * counts, the image tally, the free space and the last run; a failed check or count ends the
 * command before any figure is printed. status_json and status_lines read the same SiteStatus, so
 * both forms agree on the figures. Trouble with the record store alone does not end the command:
 * the counts are taken again without it, and the reason travels along as text.
 */
#include "cli/status.h"

#include "cli/figures.h"
#include "cli/last_run.h"
#include "cli/system.h"
#include "core/config/enums.h"
#include "core/config/values.h"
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
  // Set when opening the store or the first count fails. Disabled or absent records alone leave it
  // empty, which makes records_error null in the JSON.
  std::optional<std::string> store_error;
};

// Prefers the store and falls back to counting without it. After a failed first count, count_site
// runs once more with std::nullopt, and only an error of that second attempt is returned to the
// caller.
Result<CountsSource> gather_counts(const Config& config) {
  CountsSource source;
  std::optional<RecordStore> store;
  if (config.records == Records::Off) {
    source.without_records = "records are off";
  } else if (Result<std::optional<RecordStore>> opened = open_record_store_read_only(config);
             !opened) {
    source.store_error = "records cannot be opened: " + fmt_core_error(opened.error());
  } else if (!*opened) {
    // The open succeeded but gave no store. That is a normal state, not an error, so store_error
    // stays unset.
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
  // Done after both attempts, so that an error from opening and one from reading both reach the
  // text line in the wording the JSON uses.
  if (source.store_error) source.without_records = *source.store_error;
  source.counts = *counts;
  return source;
}

struct ImageCounts {
  uint64_t originals = 0;
  uint64_t unconverted = 0;
};

// Looks at the files themselves, so these two figures do not depend on the records even when the
// other counts do.
ImageCounts count_images(const Config& config) {
  ImageCounts counts;
  std::vector<SourceKey> keys;
  list_site_images(build_source_filter(config), config.root, "", keys);
  for (const SourceKey& key : keys) {
    const std::optional<FileStat> stat = read_file_stat(source_path(key, config.root));
    // A listed file whose stat cannot be read, for instance one deleted since the listing, counts
    // in neither figure.
    if (!stat) continue;
    ++counts.originals;
    if (!variants_current(config, key, stat->mtime, stat->mtime_nsec)) ++counts.unconverted;
  }
  return counts;
}

// Everything status shows, gathered once and then written as text or JSON.
struct SiteStatus {
  CountsSource source;
  ImageCounts images;
  // Empty when the free space could not be determined: "unknown" in the text, null in the JSON.
  std::optional<uint64_t> free;
  bool suspended = false;
  std::optional<std::string> reset_reason;
  std::optional<Json> last_run;
};

// The settings check comes before any counting, so a state directory that fails it yields its
// error instead of figures.
Result<SiteStatus> gather_status(const Config& config) {
  Result<StateCheck> check = check_state_settings(config);
  if (!check) return std::unexpected(std::move(check.error()));
  Result<CountsSource> source = gather_counts(config);
  if (!source) return std::unexpected(std::move(source.error()));
  // Read once, because the free figure and the suspended flag both use it; two readings could
  // contradict each other.
  const std::optional<uint64_t> free = current_free_bytes(new_disk_monitor(config));
  // A min_free of 0 turns suspension off, and unknown free space is not taken as too little. The
  // comparison is strict: with min_free 1000, 999 free bytes are reported as suspended and 1000
  // are not.
  return SiteStatus{
      .source = std::move(*source),
      .images = count_images(config),
      .free = free,
      .suspended = config.min_free > 0 && free && *free < config.min_free,
      .reset_reason = describe_conversion_change_reset(*check),
      .last_run = read_last_run(config),
  };
}

// The explicit null keeps the member in the object, so readers find the same keys whether or not
// there is a value.
template <typename T>
Json json_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The tests compare the keys as an ordered list, so adding, dropping or moving a member here
// changes the expected output.
Json status_json(const Config& config, const SiteStatus& status,
                 const std::optional<StatusSection>& section) {
  const SiteCounts& counts = status.source.counts;
  Json object;
  object["root"] = path_display(config.root);
  object["cache_dir"] = path_display(config.cache_dir);
  object["state_dir"] = path_display(config.state_dir);
  object["policy"] = keyword(config.policy);
  object["originals"] = status.images.originals;
  object["converted"] = counts.converted;
  object["unconverted"] = status.images.unconverted;
  object["adopted"] = counts.adopted;
  object["rejected"] = counts.rejected;
  object["unsupported"] = counts.unsupported;
  object["failed"] = counts.failed;
  object["bytes_before"] = counts.bytes_before;
  object["bytes_after"] = counts.bytes_after;
  object["from_records"] = counts.from_records;
  // Beside the fixed members: why a store that exists gave no counts, the
  // JSON form of the records part of the outcomes line.
  object["records_error"] = json_or_null(status.source.store_error);
  object["free_bytes"] = json_or_null(status.free);
  object["min_free_bytes"] = config.min_free;
  object["suspended"] = status.suspended;
  object["reset_needed"] = status.reset_reason.has_value();
  object["reset_reason"] = json_or_null(status.reset_reason);
  object["last_run"] = json_or_null(status.last_run);
  // Assigned last, so the extra member follows the fixed ones. A section named like a fixed member
  // would replace that member's value.
  if (section) object[section->name] = section->value;
  return object;
}

// A text member of the last-run object, "?" when it is absent or no text.
std::string last_run_text(const Json& last_run, const char* key) {
  auto it = last_run.find(key);
  return it != last_run.end() && it->is_string() ? it->get<std::string>() : "?";
}

// Each member falls back on its own when it is absent or has the wrong type: text to "?", the
// count to 0, the flag to false. A value that is no object, such as [], keeps all the fallbacks.
std::string last_run_line(bool watcher, const Json& last_run) {
  std::string finished = "?", trigger = "?";
  uint64_t converted = 0;
  bool incomplete = false;
  if (last_run.is_object()) {
    finished = last_run_text(last_run, "finished");
    trigger = last_run_text(last_run, "trigger");
    auto it = last_run.find("converted");
    // A negative number is not unsigned, so -1 leaves 0 here instead of wrapping to a huge count.
    if (it != last_run.end() && it->is_number_unsigned()) converted = it->get<uint64_t>();
    it = last_run.find("incomplete");
    // Compared with true rather than converted to bool, so a string such as "yes" gives false and
    // raises no type error.
    incomplete = it != last_run.end() && *it == true;
  }
  return std::string(watcher ? "last inventory " : "last run ") + display_utc_text(finished) +
         " (" + trigger + ", " + std::to_string(converted) + " converted" +
         (incomplete ? ", stopped at --max-time" : "") + ")";
}

// Without records the three other outcomes are not told apart: counts.rejected is shown as their
// joint figure, with the reason behind it.
std::string outcomes_line(const SiteStatus& status) {
  const SiteCounts& counts = status.source.counts;
  const std::string adopted = "  adopted " + grouped_count(counts.adopted);
  if (!counts.from_records) {
    return adopted + "   not adopted " + grouped_count(counts.rejected) +
           " (rejected, unsupported or failed; " + status.source.without_records + ")";
  }
  return adopted + "   rejected " + grouped_count(counts.rejected) + "   unsupported " +
         grouped_count(counts.unsupported) + "   failed " + grouped_count(counts.failed);
}

// The first three lines and the free-space line are always present. The others appear only when
// they apply, so positions after the third line shift.
std::vector<std::string> status_lines(bool watcher, const Config& config,
                                      const SiteStatus& status) {
  const SiteCounts& counts = status.source.counts;
  std::vector<std::string> lines = {
      grouped_count(status.images.originals) + " originals",
      outcomes_line(status),
      "  " + human_bytes(counts.bytes_before) + " \u2192 " + human_bytes(counts.bytes_after) +
          " (" + signed_percent(counts.bytes_before, counts.bytes_after) + ")",
  };
  if (status.images.unconverted > 0) {
    lines.push_back("  unconverted " + grouped_count(status.images.unconverted) + " (" +
                    (watcher ? "converted as they change, or by the next inventory"
                             : "the next run converts them") +
                    ")");
  }
  const std::string min_free = "(min_free " + size_text(config.min_free) + ")";
  lines.push_back(status.free ? "free space " + human_bytes(*status.free) + " " + min_free
                              : "free space unknown " + min_free);
  if (status.suspended) {
    lines.push_back("conversions are suspended: free space is below min_free (disk.low); "
                    "originals are served");
  }
  if (status.last_run) lines.push_back(last_run_line(watcher, *status.last_run));
  // The watcher's text is a fixed sentence, while the other wording includes the reason itself;
  // the JSON carries the reason in both cases.
  if (status.reset_reason) {
    lines.push_back(watcher ? "the cache was built with other conversion settings: "
                              "restart tessaline-watch to rebuild it"
                            : "reset needed: " + *status.reset_reason);
  }
  return lines;
}

}  // namespace

int print_status(const OutputMode& mode, bool watcher, const LoadedConfig& loaded,
                 const std::optional<StatusSection>& section) {
  const Config& config = loaded.config;
  Result<SiteStatus> status = gather_status(config);
  if (!status) {
    return report_error(mode, exit_code_of(status.error().kind), fmt_core_error(status.error()));
  }
  // Both forms are built and passed on with the mode; there is no branch here, so which one
  // appears is settled by print_json and print_line.
  print_json(mode, status_json(config, *status, section));
  for (const std::string& line : status_lines(watcher, config, *status)) print_line(mode, line);
  return 0;
}

}  // namespace tess

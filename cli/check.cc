/*
 * Checks one site's configuration, directories, access rights, records and lock, and reports each
 * finding as an item with a level, a text and sometimes a hint. The helpers turn a failed lookup
 * into a warning or failure item instead of stopping, so one bad setting does not hide the
 * findings after it. build_site_checks runs them in a fixed order, which is also the printed
 * order. Questions about permissions, file systems, free space and users go through the CheckHost
 * passed in, while plain existence and mode tests ask the file system directly. print_checks then
 * turns the finished list into output and an exit code.
 */
#include "cli/check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "cli/counted.h"
#include "cli/figures.h"
#include "cli/plan.h"
#include "cli/service_args.h"
#include "cli/system.h"
#include "cli/user_access.h"
#include "core/config/enums.h"
#include "core/config/values.h"
#include "core/files/directories.h"
#include "core/lock.h"
#include "core/record_store.h"
#include "core/state.h"
#include "core/stream_text.h"
#include "core/utf8.h"
#include "core/walk.h"
#include "worker/site_lock.h"

namespace tess {
namespace fs = std::filesystem;

namespace {

// Takes no hint, unlike warn and fail; an Ok item that needs one is built as a braced CheckItem,
// as cache_link_item does.
CheckItem ok(std::string text) { return {std::move(text), std::nullopt, CheckLevel::Ok}; }
CheckItem warn(std::string text, std::optional<std::string> hint = std::nullopt) {
  return {std::move(text), std::move(hint), CheckLevel::Warn};
}
CheckItem fail(std::string text, std::optional<std::string> hint = std::nullopt) {
  return {std::move(text), std::move(hint), CheckLevel::Fail};
}

// Server and Proxy share one name because they read as the same form to the user. Watch and Batch
// give nullopt, which makes build_site_checks leave the line out.
std::optional<std::string_view> other_form_name(Form form) {
  switch (form) {
    case Form::Server:
    case Form::Proxy: return "server";
    case Form::Php: return "php";
    case Form::Apache: return "apache";
    case Form::Nginx: return "nginx";
    case Form::Watch:
    case Form::Batch: return std::nullopt;
  }
  // Reached only by a value outside the listed enumerators. With no default label in the switch, a
  // compiler can still warn when a new Form is not handled.
  return std::nullopt;
}

// Follows links, so a link to a directory counts. The error_code overload keeps a failed lookup
// from throwing; such a path simply answers false.
bool names_directory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(fs::status(path, error));
}

CheckItem config_item(const LoadedConfig& loaded) {
  const Config& config = loaded.config;
  return ok(describe_config_source(loaded) + " is valid (policy " +
            std::string(keyword(config.policy)) + ", jobs " + std::to_string(config.jobs) +
            ", records " + (config.records == Records::Off ? "off" : "auto") + ")");
}

CheckItem root_item(const fs::path& root, const CheckHost& host) {
  const std::string shown = path_display(root);
  // The directory test comes before can_list, so a missing root or a plain file gets its own
  // message rather than advice about permissions.
  if (!names_directory(root)) return fail("root " + shown + " is not a directory");
  if (!host.can_list(root)) {
    return fail("root " + shown + " is not readable",
                "the user that runs tessaline-watch needs read and search permission on it");
  }
  return ok("root " + shown + " is readable");
}

// Either a single failure, when the stored settings cannot be accepted, or the layout line with an
// optional rebuild warning after it. Two error kinds get a hint of their own because the way out
// differs: matching directories for a mismatch, an upgrade or reset for an unknown layout.
std::vector<CheckItem> layout_items(bool is_watch, const Config& config) {
  Result<StateCheck> check = check_state_settings(config);
  if (!check) {
    const CoreError& error = check.error();
    if (error.kind == ErrorKind::StateMismatch) {
      return {fail(fmt_core_error(error),
                   "align cache_dir (or state_dir) with the other package on this site")};
    }
    if (error.kind == ErrorKind::UnknownLayout) {
      return {fail(fmt_core_error(error),
                   "upgrade this package to one that knows the layout, or reset the cache "
                   "(tessaline-batch reset)")};
    }
    return {fail(fmt_core_error(error))};
  }
  Result<std::optional<StateSettings>> settings = read_state_settings(config.state_dir);
  // Two levels are tested before the layout is read: the Result must hold a value, and the
  // optional inside it must hold settings. A state directory without settings shows "none yet".
  const std::string layout = settings && *settings ? (*settings)->layout : "none yet";
  std::vector<CheckItem> items = {
      ok("cache layout " + layout + " (this package: " + std::to_string(kCacheLayout) + ")")};
  // Differing conversion settings are a warning, not a failure, since a rebuild resolves them. The
  // watcher does that itself at start, so its text replaces the general reason.
  if (std::optional<std::string> reason = describe_conversion_change_reset(*check)) {
    items.push_back(warn(is_watch ? "the cache was built with other conversion settings: "
                                    "tessaline-watch rebuilds it when it starts"
                                  : *reason));
  }
  return items;
}

// Problems here stay warnings because the files serve in place of the records. An empty optional
// inside a successful Result means no store exists yet, which is a normal state.
CheckItem records_item(const Config& config) {
  Result<std::optional<RecordStore>> store = open_record_store_read_only(config);
  if (!store) {
    return warn("records cannot be opened: " + fmt_core_error(store.error()) +
                    "; the files are used instead",
                "check the permissions of the state directory, or reset");
  }
  if (!*store) return ok("records: none yet");
  Result<uint64_t> count = count_records(**store);
  if (!count) {
    return warn("records cannot be read: " + fmt_core_error(count.error()) +
                    "; the files are used instead",
                "tessaline-batch reset rebuilds them");
  }
  return ok("records: " + grouped_count(*count) + " originals");
}

// Where cache_dir leads when it is a link to a directory: the watcher writes
// there, and refuses another link or directory put in its place while it runs.
std::optional<CheckItem> cache_link_item(const fs::path& cache_dir) {
  std::error_code error;
  // symlink_status looks at the link itself, whereas names_directory follows it; both are needed
  // to pick out a link that leads to a directory. A link with no target yields no item here, as
  // directory_item already fails it.
  if (!fs::is_symlink(fs::symlink_status(cache_dir, error)) || !names_directory(cache_dir)) {
    return std::nullopt;
  }
  // canonical resolves a whole chain of links to the final directory. If that fails, read_symlink
  // still gives the next step of the chain for the message.
  fs::path target = fs::canonical(cache_dir, error);
  if (error) target = fs::read_symlink(cache_dir, error);
  return CheckItem{"cache_dir " + path_display(cache_dir) + " is a link to " + path_display(target),
                   "the watcher keeps to that directory: a link or directory put in place of "
                   "cache_dir while it runs is not used",
                   CheckLevel::Ok};
}

CheckItem free_space_item(const Config& config, const CheckHost& host) {
  // cache_dir may not exist yet, so the space is asked for at its nearest existing ancestor.
  const std::optional<uint64_t> free = host.free_bytes(find_existing_ancestor(config.cache_dir));
  if (!free) return warn("free space unknown");
  // A min_free of 0 switches the threshold off. The comparison is strict: with min_free at 1000
  // bytes, 999 free warns and 1000 free is ok.
  if (config.min_free != 0 && *free < config.min_free) {
    return warn("free space " + human_bytes(*free) + " is below min_free " +
                size_text(config.min_free) + ": conversions are suspended");
  }
  return ok("free space " + human_bytes(*free) + " (min_free " + size_text(config.min_free) + ")");
}

CheckItem lock_item(const Config& config) {
  const fs::path lock_path = site_lock_path(config);
  Result<std::optional<LockHolder>> holder = read_lock_file(lock_path);
  if (!holder) {
    return warn("whether a run holds the lock cannot be told: " + fmt_core_error(holder.error()),
                "run check as the service's user or as root");
  }
  // A lock file alone does not mean a run is active: the holder is reported only when
  // judge_lock_holder returns nothing against it as of now. Both outcomes are Ok, since a working
  // run is no problem for the site.
  if (*holder && !judge_lock_holder(lock_path, **holder, std::chrono::system_clock::now())) {
    return ok(describe_lock_holder(**holder) +
              " holds the lock (a run or tessaline-watch is working)");
  }
  return ok("no run holds the lock");
}

std::string username_variable() {
  const char* value = std::getenv("USERNAME");
  // An unset variable gives a null pointer, which must not reach std::string. Text that is not
  // valid UTF-8 is dropped too, because the result goes into an item's text.
  return value != nullptr && is_valid_utf8(value) ? value : "";
}

// The owner, group and mode of a path, links followed.
std::optional<struct stat> stat_of(const fs::path& path) {
  struct stat info{};
  // Any stat failure gives nullopt, not only a missing path, so each caller decides what an
  // unknown mode means.
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

// `wanted` holds the permission bits of one octal digit: 4 to read, 2 to write, 1 to search.
// Listing and entering a directory therefore asks for 5 (4 + 1).
bool grants(const UserInfo& user, const struct stat& info, uint32_t wanted) {
  return mode_grants(user, info.st_uid, info.st_gid, info.st_mode, wanted);
}

// A variant file's name ends with ".webp" or ".avif", letter case aside;
// markers (".none") are never served and not asked about.
bool is_variant_name(std::string_view name) {
  auto ends_with = [&](std::string_view suffix) {
    // The name must be longer than the suffix, so a file called just ".webp" is not a variant.
    if (name.size() <= suffix.size()) return false;
    const std::string_view tail = name.substr(name.size() - suffix.size());
    // Only ASCII capitals are folded, and only in the name, so the suffixes passed in must be
    // lower case. For "a.WEBP" the tail is ".WEBP"; 'W' (0x57) | 0x20 gives 'w' (0x77), and the
    // name matches.
    return std::ranges::equal(
        tail, suffix, [](char n, char s) { return (n >= 'A' && n <= 'Z' ? n | 0x20 : n) == s; });
  };
  return ends_with(".webp") || ends_with(".avif");
}

}  // namespace

// The tests run from the most decisive to the least: a network file system fails whether or not
// the directory exists, then a dangling link, then an existing path, and last a missing one judged
// by its nearest existing ancestor.
CheckItem directory_item(const std::string& key, const fs::path& dir, const CheckHost& host) {
  const std::string head = key + " " + path_display(dir);
  const FileSystemKind kind = host.filesystem(dir);
  if (kind.category == FileSystemCategory::Network) {
    return fail(head + " is on a network file system " + kind.description,
                "use a directory on a local file system");
  }
  const std::string volume =
      (kind.category == FileSystemCategory::Local ? "local file system " : "file system ") +
      kind.description;
  // Two hints for two causes: this one goes with missing permission, which a prepare run as root
  // can settle; `elsewhere` goes with refusals tied to the place itself.
  const std::string hint = "run tessaline-watch prepare as root to make it for the service's user";
  const std::string elsewhere = "set " + key + " to another place";
  // Must come before the status call below, which follows links and would report a dangling one as
  // simply missing, perhaps even as creatable.
  if (std::optional<CoreError> dangling = dangling_link_error(dir)) {
    return fail(key + " " + fmt_core_error(*dangling),
                "make the directory the link names, or remove the link to have " + key +
                    " made in its place");
  }
  std::error_code error;
  const fs::file_status status = fs::status(dir, error);
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) return fail(head + " is not a directory (" + volume + ")");
    // Asked before can_write because a refusal carries its own reason, which says more than a
    // plain "not writable".
    if (std::optional<std::string> refusal = host.creation_refusal(dir)) {
      return fail(head + " is not writable: " + *refusal + " (" + volume + ")", elsewhere);
    }
    if (!host.can_write(dir)) return fail(head + " is not writable (" + volume + ")", hint);
    return ok(head + " is writable (" + volume + ")");
  }
  const fs::path parent = find_existing_ancestor(dir);
  // The nearest existing ancestor can be a file: for /data/file/cache where /data/file is a plain
  // file, nothing can be created below it.
  if (!names_directory(parent)) {
    return fail(
        head + " is missing and cannot be created in " + path_display(parent) + " (" + volume + ")",
        hint);
  }
  const std::string uncreatable = head + " is missing and cannot be created: ";
  if (std::optional<std::string> refusal = host.creation_refusal(parent)) {
    return fail(uncreatable + *refusal + " (" + volume + ")", elsewhere);
  }
  if (host.can_write(parent)) return ok(head + " is missing; it can be created (" + volume + ")");
  // The service's user cannot make it, but the unit's prepare step makes it
  // as root before the first start; only a run by hand would fail. What root
  // may not write, that step cannot make either.
  if (host.superuser()) {
    return fail(uncreatable + "root may not write " + path_display(parent) + " (" + volume + ")",
                elsewhere);
  }
  return warn(head + " is missing; it will be created when the service starts (" + volume + ")",
              "before a run by hand, run tessaline-watch prepare as root");
}

// Works from the outside in: search permission on the directories above, then list permission on
// cache_dir, then a walk over its contents. The rights are computed from owners and modes for the
// named user, so the check need not run as that user.
CheckItem web_user_item(const std::string& name, const fs::path& cache_dir, Platform platform,
                        const CheckHost& host) {
  // Returns before the user is looked up, since owner and mode bits do not describe access under
  // an ACL.
  if (platform == Platform::Windows) {
    return warn("web user " + name + ": its access to cache_dir " + path_display(cache_dir) +
                " follows the directory's ACL, which check does not read");
  }
  std::expected<UserInfo, std::string> user = host.user(name);
  if (!user) return fail("web user " + name + ": " + user.error());
  const std::string hint =
      "let " + name +
      " read them: set group to one of its groups, with file_mode and dir_mode that give the "
      "group read access";

  // Every directory above cache_dir must let the user pass.
  for (fs::path above = cache_dir.parent_path(); ; above = above.parent_path()) {
    // Only search permission is asked for, as passing through a directory does not need it to be
    // listable. A directory whose mode cannot be read is passed over without a finding.
    if (std::optional<struct stat> info = stat_of(above); info && !grants(*user, *info, 1)) {
      return fail("web user " + name + " cannot enter " + path_display(above),
                  "give one of its groups, or others, search permission (x) on that directory");
    }
    // The file system root is its own parent, so this ends the loop after the root has been
    // tested. For /var/cache/site the steps are /var/cache, /var and /.
    if (above == above.parent_path()) break;
  }
  const std::optional<struct stat> top = stat_of(cache_dir);
  // Only a warning: a cache that has not been made yet has no modes to judge.
  if (!top) {
    return warn("cache_dir " + path_display(cache_dir) + " does not exist yet: whether web user " +
                name + " can read it is not checked");
  }
  if (!grants(*user, *top, 5)) {
    return fail("web user " + name + " cannot list " + path_display(cache_dir), hint);
  }
  uint64_t variants = 0, unreadable = 0;
  std::optional<fs::path> first_unreadable, first_closed;
  const bool listed = walk_tree(
      cache_dir, "",
      [&](const WalkEntry& entry) {
        // A directory needs read and search together. The first one that lacks them is kept for
        // the message, and answering false keeps the walk from relying on its contents.
        std::optional<struct stat> info = stat_of(entry.path());
        if (info && grants(*user, *info, 5)) return true;
        if (!first_closed) first_closed = entry.path();
        return false;
      },
      [&](const WalkEntry& entry) {
        if (!is_variant_name(entry.name)) return true;
        ++variants;
        std::optional<struct stat> info = stat_of(entry.path());
        // A variant whose mode cannot be read counts as unreadable. The total counts every variant
        // seen, so the message can say, for instance, 3 of 40.
        if (!info || !grants(*user, *info, 4)) {
          ++unreadable;
          if (!first_unreadable) first_unreadable = entry.path();
        }
        return true;
      });
  // The outcome of the walk is judged first, since counts from a walk that did not complete would
  // not describe the whole cache.
  if (!listed) {
    return warn("web user " + name + ": " + path_display(cache_dir) +
                " cannot be listed to check it");
  }
  // Reported ahead of unreadable files, because the counts may leave out what lies under a closed
  // directory.
  if (first_closed) {
    return fail("web user " + name + " cannot list " + path_display(*first_closed), hint);
  }
  if (unreadable > 0) {
    // first_unreadable is set together with the first increment of unreadable, so it holds a path
    // whenever this branch is taken.
    return fail("web user " + name + " cannot read " + grouped_count(unreadable) + " of " +
                    counted(variants, "variant", "variants", grouped_count) + " in cache_dir " +
                    path_display(cache_dir) + " (first: " + path_display(*first_unreadable) + ")",
                hint);
  }
  return ok("web user " + name + " can read cache_dir " + path_display(cache_dir) + " and its " +
            counted(variants, "variant", "variants", grouped_count));
}

std::vector<CheckItem> build_site_checks(bool is_watch, const LoadedConfig& loaded,
                                         const std::optional<std::string>& web_user,
                                         Platform platform, const CheckHost& host) {
  const std::string username = username_variable();
  const Config& config = loaded.config;
  std::vector<CheckItem> items = {config_item(loaded)};
  if (std::optional<std::string_view> form = other_form_name(config.form)) {
    items.push_back(ok("the settings of the " + std::string(*form) + " form (" +
                       path_display(config.root) + ")"));
  }
  items.push_back(root_item(config.root, host));
  items.push_back(directory_item("cache_dir", config.cache_dir, host));
  // Placed straight after the cache_dir item so that the link's target reads as a detail of it.
  if (std::optional<CheckItem> link = cache_link_item(config.cache_dir)) {
    items.push_back(std::move(*link));
  }
  items.push_back(directory_item("state_dir", config.state_dir, host));
  // The pair holds the directory in use first and the default it replaced second. The level is Ok
  // because a working fallback is no problem; the hint only offers a choice.
  if (loaded.state_dir_fallback) {
    items.push_back({"state_dir " + path_display(loaded.state_dir_fallback->first) +
                         " (the default " + path_display(loaded.state_dir_fallback->second) +
                         " cannot be created by " + username + ")",
                     "set state_dir to choose another place", CheckLevel::Ok});
  }
  if (web_user) items.push_back(web_user_item(*web_user, config.cache_dir, platform, host));
  for (CheckItem& item : layout_items(is_watch, config)) items.push_back(std::move(item));
  if (config.records != Records::Off) items.push_back(records_item(config));
  items.push_back(free_space_item(config, host));
  items.push_back(lock_item(config));
  // Shown only when group is set, so a Windows site that never asked for ownership settings gets
  // no warning about them.
  if (platform == Platform::Windows && config.group) {
    items.push_back(warn("group, file_mode and dir_mode are ignored on Windows "
                         "(files inherit the directory's ACL)"));
  }
  return items;
}

// Levels are counted over all items before any filtering, so quiet hides lines but does not change
// the exit code. Warnings alone leave "ok" true and the code 0.
int print_checks(const OutputMode& mode, const std::vector<CheckItem>& items) {
  const auto count = [&](CheckLevel level) {
    return static_cast<uint64_t>(std::ranges::count(items, level, &CheckItem::level));
  };
  const uint64_t problems = count(CheckLevel::Fail), warnings = count(CheckLevel::Warn);
  Json object;
  object["ok"] = problems == 0;
  object["checks"] = check_items_to_json(items);
  print_json(mode, object);
  const int code = problems > 0 ? 2 : 0;
  if (mode.json) return code;

  static constexpr const char* kLabels[] = {"ok   ", "warn ", "FAIL "};
  for (const CheckItem& item : items) {
    if (mode.quiet && item.level == CheckLevel::Ok) continue;
    // The level's numeric value is the index into kLabels, so the order of the labels must follow
    // the CheckLevel values 0, 1 and 2.
    write_line(stdout, "  " + std::string(kLabels[static_cast<int>(item.level)]) + " " + item.text);
    if (item.hint) write_line(stdout, "        " + *item.hint);
  }
  // The problem count is printed even under quiet, while the passing summary is not. Two failures
  // and a warning give "2 problems found."; one warning alone gives "All checks passed (1
  // warning)."
  if (problems > 0) {
    write_line(stdout, counted(problems, "problem", "problems") + " found.");
  } else if (!mode.quiet) {
    const std::string tail =
        warnings == 0 ? "" : " (" + counted(warnings, "warning", "warnings") + ")";
    write_line(stdout, "All checks passed" + tail + ".");
  }
  std::fflush(stdout);
  return code;
}

}  // namespace tess

/*
 * Works out which directories a site needs, creates the missing ones and gives them to the service
 * user. User and group are looked up first, so an unknown name fails before anything on disk
 * changes. The main plan then runs in order, each entry being created if missing and handed over
 * before the next is touched, and a missing cache or root directory outside the site directory
 * follows. The first error ends the run, and what earlier entries changed stays. A dry run fills
 * the same lists without creating or handing over anything.
 */
#include "core/site_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files/directories.h"
#include "core/files/whole_file.h"
#include "core/users.h"

namespace tess {
namespace fs = std::filesystem;

namespace {

struct PlanEntry {
  fs::path path;
  DirOptions options;
};

struct Owner {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// Follows links, so a link to a directory counts; a path that cannot be examined counts as no
// directory.
bool is_existing_dir(const fs::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Gives the directory to the user without following a symbolic link: a link
// planted where a directory belongs must not hand its target over. The
// group is the entry's own (a configured group wins), else the user's.
Status hand_over(const fs::path& dir, const Owner& owner, const DirOptions& options) {
  const auto gid = static_cast<gid_t>(options.group.value_or(owner.gid));
  // O_NOFOLLOW refuses a link in the last path component. The owner and mode are then changed
  // through the descriptor, so both reach the directory opened here even if its name is replaced
  // meanwhile.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Kept now because the lstat below may overwrite errno.
    const int error = errno;
    struct stat info{};
    if (::lstat(dir.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      return std::unexpected(
          CoreError::io_message(dir.string(), "is a symbolic link; refusing to hand it over"));
    }
    return std::unexpected(CoreError::io(dir.string(), error));
  }
  Status status;
  // The mode comes after the owner, since a change of owner may clear set-id bits on some systems
  // and 02770 must keep its setgid bit.
  if (::fchown(fd, static_cast<uid_t>(owner.uid), gid) != 0) {
    status = std::unexpected(CoreError::io(dir.string(), errno));
  } else if (::fchmod(fd, static_cast<mode_t>(options.dir_mode & 07777)) != 0) {
    status = std::unexpected(CoreError::io(dir.string(), errno));
  }
  ::close(fd);
  return status;
}

Status create_for_platform(const fs::path& dir, const DirOptions& options, Platform platform) {
  if (platform != Platform::Windows) return create_dirs(dir, options);
  // Windows: the directories inherit the access rules of their parent.
  std::error_code error;
  // A directory that already exists is no error here.
  fs::create_directories(dir, error);
  if (error) return std::unexpected(CoreError::io(dir.string(), error.value()));
  return {};
}

// The directory options of the cache tree: the configured group when one is
// set, else the service user's; the setgid bit keeps a configured group on
// everything created below.
Result<DirOptions> cache_tree_options(const Config& config, std::optional<uint32_t> user_group,
                                      Platform platform) {
  DirOptions options{user_group, config.file_mode, config.dir_mode};
  // With a group, a dir_mode of 0750 becomes 02750; without one it stays 0750.
  if (config.group) {
    options.dir_mode |= 02000;
    if (platform != Platform::Windows) {
      auto gid = lookup_group(*config.group);
      if (!gid) return std::unexpected(std::move(gid.error()));
      options.group = *gid;
    }
  }
  return options;
}

}  // namespace

Result<PreparedDirs> prepare_site_directories(const Config& config, const PlatformDirs& dirs,
                                              const std::optional<std::string>& user,
                                              bool dry_run, SiteDirectory site) {
  const Platform platform = dirs.platform;
  std::optional<Owner> owner;
  if (user) {
    auto record = lookup_user(*user, platform);
    if (!record) return std::unexpected(std::move(record.error()));
    owner = Owner{record->uid, record->gid};
  }
  const std::optional<uint32_t> user_group =
      owner ? std::optional<uint32_t>(owner->gid) : std::nullopt;
  auto cache_options = cache_tree_options(config, user_group, platform);
  if (!cache_options) return std::unexpected(std::move(cache_options.error()));
  // The state tree ignores the configured group and modes: it belongs to the user's group, which
  // may write to it.
  const DirOptions state_options{user_group, 0660, 02770};

  const fs::path site_dir = site_base_dir(dirs, config.site);
  const auto inside_site = [&](const fs::path& p) { return path_inside(p, site_dir, platform); };
  std::vector<PlanEntry> plan;
  if (site == SiteDirectory::Always || inside_site(config.state_dir) || inside_site(config.cache_dir) ||
      inside_site(config.root)) {
    // The base is planned ahead of the site directory so that it gets its own mode, 0755. An
    // existing base is left as it is.
    if (!entry_exists(dirs.state_base)) {
      plan.push_back({dirs.state_base, DirOptions{std::nullopt, 0644, 0755}});
    }
    plan.push_back({site_dir, state_options});
  }
  // The state directory is planned wherever it lies, the cache and root here only when inside the
  // site directory.
  plan.push_back({config.state_dir, state_options});
  for (const fs::path& dir : {config.cache_dir, config.root}) {
    if (inside_site(dir)) plan.push_back({dir, *cache_options});
  }

  PreparedDirs prepared;
  const auto make = [&](const PlanEntry& entry) -> Status {
    prepared.created.push_back(entry.path);
    return dry_run ? Status() : create_for_platform(entry.path, entry.options, platform);
  };
  const auto give = [&](const PlanEntry& entry) -> Status {
    prepared.handed_over.push_back(entry.path);
    if (dry_run || platform == Platform::Windows) return {};
    // Dereferencing owner relies on both callers testing it first.
    return hand_over(entry.path, *owner, entry.options);
  };
  for (const PlanEntry& entry : plan) {
    if (!entry_exists(entry.path)) {
      if (auto status = make(entry); !status) return std::unexpected(std::move(status.error()));
    }
    // The state base is left out of the hand-over, while other plan entries are given again on
    // every run, even when they already existed.
    if (owner && !same_path(entry.path, dirs.state_base, platform)) {
      if (auto status = give(entry); !status) return std::unexpected(std::move(status.error()));
    }
  }
  std::vector<fs::path> outside = {config.cache_dir};
  if (config.form == Form::Proxy) outside.push_back(config.root);
  for (const fs::path& dir : outside) {
    // Outside the site directory a path is made only when it is missing and its parent is a
    // directory; an existing one keeps its owner and mode.
    if (inside_site(dir) || entry_exists(dir) || !is_existing_dir(dir.parent_path())) continue;
    const PlanEntry entry{dir, *cache_options};
    if (auto status = make(entry); !status) return std::unexpected(std::move(status.error()));
    if (owner) {
      if (auto status = give(entry); !status) return std::unexpected(std::move(status.error()));
    }
  }
  return prepared;
}

}  // namespace tess

#include "service/service_steps.h"

#include <fcntl.h>

#include <algorithm>

#include "cli/system.h"
#include "core/error.h"
#include "core/files/directories.h"
#include "core/files/whole_file.h"

namespace tess {
namespace fs = std::filesystem;

namespace {

// Each path with its missing ancestors, from the top down, without repeats.
std::vector<fs::path> with_missing_parents(const std::vector<fs::path>& paths) {
  std::vector<fs::path> out;
  for (const fs::path& path : paths) {
    std::vector<fs::path> missing;
    for (fs::path dir = path; !dir.empty() && !entry_exists(dir); dir = dir.parent_path()) {
      missing.push_back(dir);
      if (dir == dir.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (std::ranges::find(out, *it) == out.end()) out.push_back(*it);
    }
  }
  return out;
}

// The owners and modes of the directories to hand over that exist now.
std::vector<EarlierOwner> earlier_owners(const std::vector<fs::path>& handed_over) {
  std::vector<EarlierOwner> owners;
  for (const fs::path& dir : handed_over) {
    if (std::optional<Ownership> owner = directory_ownership(dir)) {
      owners.push_back({dir, owner->uid, owner->gid, owner->mode});
    }
  }
  return owners;
}

void give_back(const EarlierOwner& owner) {
  (void)set_directory_ownership(owner.path, {owner.uid, owner.gid, owner.mode});
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_install_target(const fs::path& path) {
  if (entry_type(path) == EntryType::Link) {
    return std::unexpected(path_display(path) +
                           " is a symbolic link, which service install does not write through");
  }
  return read_service_file(path);
}

std::expected<std::optional<std::string>, std::string> read_service_file(const fs::path& path) {
  Result<std::optional<std::string>> text = read_file_text(path);
  if (!text) return std::unexpected(fmt_core_error(text.error()));
  return *text;
}

std::expected<FileUndo, std::string> write_service_file(const fs::path& path, const std::string& text,
                                                        std::optional<unsigned> mode) {
  FileUndo undo{path, std::nullopt, std::nullopt};
  auto previous = read_service_file(path);
  if (!previous) return std::unexpected(previous.error());
  undo.previous = std::move(*previous);
  if (undo.previous) undo.previous_mode = file_mode_of(path);
  Status written =
      write_file_bytes(path, O_CREAT | O_TRUNC | O_NOFOLLOW, mode.value_or(0644), text, mode);
  if (!written) {
    (void)undo_file_write(undo);
    return std::unexpected(fmt_core_error(written.error()));
  }
  return undo;
}

std::optional<std::string> undo_file_write(const FileUndo& undo) {
  if (!undo.previous) {
    if (Result<bool> removed = remove_if_exists(undo.path); !removed) return fmt_core_error(removed.error());
    return std::nullopt;
  }
  if (Status written = write_file_bytes(undo.path, O_CREAT | O_TRUNC, 0644, *undo.previous, undo.previous_mode);
      !written) {
    return fmt_core_error(written.error());
  }
  return std::nullopt;
}

std::expected<PreparedStep, std::string> prepare_step(const Config& config, const PlatformDirs& dirs,
                                                      const std::optional<std::string>& user,
                                                      SiteDirectory site) {
  // What is missing now is what this step makes, and what exists now is
  // what it hands over; a failure half-way then undoes exactly that.
  Result<PreparedDirs> planned = prepare_site_directories(config, dirs, user, true, site);
  if (!planned) return std::unexpected(fmt_core_error(planned.error()));
  PreparedStep step{with_missing_parents(planned->created), earlier_owners(planned->handed_over)};
  Result<PreparedDirs> prepared = prepare_site_directories(config, dirs, user, false, site);
  if (!prepared) {
    undo_prepare_step(step);
    return std::unexpected(fmt_core_error(prepared.error()));
  }
  std::erase_if(step.created, [](const fs::path& dir) { return !entry_exists(dir); });
  return step;
}

void undo_prepare_step(const PreparedStep& step) {
  for (auto it = step.handed_over.rbegin(); it != step.handed_over.rend(); ++it) give_back(*it);
  for (auto it = step.created.rbegin(); it != step.created.rend(); ++it) remove_empty_dir(*it);
}

}  // namespace tess

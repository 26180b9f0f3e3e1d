// Directories made with a permission mode and a group, their owners read and
// set, and their removal; a link at the end is never taken for a directory.
// Every failure that is an error is an I/O error naming the path concerned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/config/values.h"
#include "core/error.h"

namespace tess {

struct DirOptions {
  std::optional<uint32_t> group;  // numeric group id given to what is created
  FileMode file_mode = 0644;
  FileMode dir_mode = 0755;  // applied as given, setgid bit included
};

// The options of a state directory: no group, files 0660, directories 02770.
DirOptions state_dir_options();

// Creates the directory and its missing parents; each one created gets the
// options' directory mode and group. A concurrent creator is tolerated.
Status create_dirs(const std::filesystem::path& dir, const DirOptions& options);

// When the path is a link whose target does not exist, the I/O error
// "{path}: a link to {target}, which does not exist"; none for any other
// path. Nothing is made through such a link, so it cannot be used as a
// directory.
std::optional<CoreError> dangling_link_error(const std::filesystem::path& path);

// Applies a mode and optionally a group to an open file descriptor.
Status apply_mode_and_group(int fd, const std::filesystem::path& path, FileMode mode,
                            std::optional<uint32_t> group);

// The owner, group and permission bits of a file or directory.
struct Ownership {
  uint32_t uid = 0;
  uint32_t gid = 0;
  FileMode mode = 0;
};
// Those of a real directory (not a link); none for anything else.
std::optional<Ownership> directory_ownership(const std::filesystem::path& dir);
// Gives a real directory, never one reached through a link at the end, this
// owner, group and then mode; false when any of it fails.
bool set_directory_ownership(const std::filesystem::path& dir, const Ownership& ownership);

// Removes a directory when it is empty: true when it was removed, false when
// it was not there, is not empty or is not a directory (a link included).
bool remove_empty_dir(const std::filesystem::path& dir);

// Removes a directory and everything below it; links inside are removed,
// never followed. True when it was removed, false when it did not exist.
Result<bool> remove_tree(const std::filesystem::path& dir);

}  // namespace tess

// Originals opened once: their identity, their place inside the root and
// their bytes all come from that one descriptor, so that a file switched
// after a check by name is never the one read. Errors name the path.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/error.h"
#include "core/files/file_handle.h"
#include "core/large_block.h"
#include "core/record.h"

namespace tess {

// A regular file open for reading, with its identity as fstat gives it.
struct OpenFile {
  FileHandle handle;
  FileStat stat;
};

// Opens a regular file for reading, links followed, and takes its identity
// from the descriptor. Anything but a regular file is an error.
Result<OpenFile> open_regular_file(const std::filesystem::path& path);

// Whether the file open on the descriptor lies inside `root` (a canonical
// path): the kernel's own path of the descriptor starts with root's
// components. So a link switched after any check by name cannot make a
// file outside root pass. An error when the kernel does not tell.
Result<bool> opened_file_inside(const OpenFile& file, const std::filesystem::path& root);

// The whole file from its start, read from the descriptor into a large
// block; errors name `path`.
Result<LargeString> read_open_file(const OpenFile& file, const std::filesystem::path& path);

// Test seam: when set, called with the path just before open_regular_file
// opens it, so that a test can change the file system at that very moment.
// Set and clear it only while no other thread opens originals.
void set_before_open_hook(std::function<void(const std::filesystem::path&)> hook);

}  // namespace tess

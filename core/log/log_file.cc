/*
 * Appends lines to a log file and keeps numbered older copies beside it. Each append creates the
 * parent directory, measures the file, rotates it if the new line would not fit, and only then
 * writes.
 */
#include "core/log/log_file.h"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "core/files/whole_file.h"
#include "core/log/log_line.h"

namespace fs = std::filesystem;

namespace tess {
namespace {

// The suffix numbers 1..limit of the rotated files that exist beside `path`.
// Listing the directory keeps a large `keep` from costing one probe per number.
std::vector<uint64_t> existing_rotations(const fs::path& path, uint64_t limit) {
  std::vector<uint64_t> found;
  const std::string prefix = path.filename().string() + ".";
  std::error_code ec;
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    const char* first = name.data() + prefix.size();
    const char* last = name.data() + name.size();
    uint64_t n = 0;
    const auto [end_ptr, err] = std::from_chars(first, last, n);
    // Rejects names such as "x.01" or "x.2b", whose number would not lead back to the same file
    // name.
    if (err != std::errc{} || end_ptr != last || *first == '0' || n < 1 || n > limit) continue;
    found.push_back(n);
  }
  // Largest first, so that each rename moves into a free number. With keep 3, ".3" is deleted,
  // ".2" becomes ".3", then ".1" becomes ".2"; ascending order would overwrite ".2" first.
  std::sort(found.begin(), found.end(), std::greater<>());
  return found;
}

}  // namespace

void rotate_log_file(const fs::path& path, uint32_t keep) {
  std::error_code ec;
  // Returning early also keeps `keep - 1` below from wrapping round.
  if (keep == 0) {
    fs::remove(path, ec);
    return;
  }
  fs::remove(rotated_log_path(path, keep), ec);
  for (const uint64_t i : existing_rotations(path, keep - 1)) {
    fs::rename(rotated_log_path(path, i), rotated_log_path(path, i + 1), ec);
  }
  fs::rename(path, rotated_log_path(path, 1), ec);
}

Status append_log_line(const FileSink& sink, std::string_view line) {
  std::error_code ec;
  const fs::path parent = sink.path.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(CoreError::io(parent.string(), ec.value()));
  }
  // A missing file sets `ec`, which skips rotation; O_CREAT then creates it.
  const uint64_t size = fs::file_size(sink.path, ec);
  if (!ec && size > 0) {
    // Compared without overflow: size + line + 1 > max_bytes.
    const uint64_t needed = static_cast<uint64_t>(line.size()) + 1;
    // The first test keeps the subtraction from wrapping. With max_bytes 100 and a 19-byte line,
    // 20 bytes are needed: size 80 still fits, 81 rotates.
    if (needed > sink.max_bytes || size > sink.max_bytes - needed) rotate_log_file(sink.path, sink.keep);
  }
  std::string data(line);
  data += '\n';
  return write_file_bytes(sink.path, O_APPEND | O_CREAT, 0666, data);
}

}  // namespace tess

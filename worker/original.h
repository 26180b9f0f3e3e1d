// The original of one conversion, opened at most once: whatever is read of
// it comes from that one descriptor, so a link switched after the looks by
// name cannot make another file's bytes pass for it, and a file outside root
// is refused on what the descriptor shows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/files/original_file.h"
#include "core/record.h"
#include "worker/converter.h"

namespace tess {

struct Original {
  std::optional<OpenFile> file;        // open, unchanged, inside root, not read yet
  std::optional<std::string> refusal;  // why not: outside root, or the system's error
  bool environment = false;            // the refusal is the machine's fault
  bool changed = false;                // the descriptor shows another file than `stat`
  std::optional<LargeString> bytes;
};

// The original, opened on its first use and read at most once. `path` and
// `stat` (the identity first looked at) must outlive it.
class LazyOriginal {
 public:
  LazyOriginal(const Converter& converter, const std::filesystem::path& path, const FileStat& stat)
      : converter_(converter), path_(path), stat_(stat) {}

  Original& get();

  // Reads the bytes unless they are read already; false when they cannot be
  // (the refusal then tells why).
  bool read();

 private:
  const Converter& converter_;
  const std::filesystem::path& path_;
  const FileStat& stat_;
  std::optional<Original> original_;
};

}  // namespace tess

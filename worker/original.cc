/*
 * Opens the original of a conversion lazily and settles, on the open descriptor, whether its bytes
 * may be used. An open yields a file, a refusal or a change mark, and that result is kept, so
 * later calls never reopen the path.
 */
#include "worker/original.h"

#include <utility>

#include "worker/freshness.h"

namespace tess {

namespace fs = std::filesystem;

namespace {

// Whether the opened file lies inside root as root resolves now.
Result<bool> opened_inside_root(const Converter& converter, const OpenFile& file) {
  auto inside = opened_file_inside(file, converter.canonical_root->get());
  // An error or a yes is final; only a no leads to resolving root again, since the stored
  // canonical path may be out of date.
  if (!inside || *inside) return inside;
  const auto root = converter.canonical_root->refresh(converter.config.root);
  if (!root) return false;
  return opened_file_inside(file, *root);
}

Original open_original(const Converter& converter, const fs::path& path, const FileStat& stat) {
  Original original;
  auto opened = open_regular_file(path);
  if (!opened) {
    original.refusal = opened.error().message;
    original.environment = true;
    return original;
  }
  // A changed file carries no refusal, so `changed` has to be checked separately.
  if (!same_file_identity(opened->stat, stat)) {
    original.changed = true;
    return original;
  }
  auto inside = opened_inside_root(converter, *opened);
  if (!inside) {
    original.refusal = inside.error().message;
    original.environment = true;
  } else if (!*inside) {
    original.refusal = "the original resolves outside root";
  } else {
    original.file = std::move(*opened);
  }
  return original;
}

}  // namespace

Original& LazyOriginal::get() {
  if (!original_) original_ = open_original(converter_, path_, stat_);
  return *original_;
}

bool LazyOriginal::read() {
  Original& original = get();
  if (original.bytes) return true;
  if (!original.file) return false;
  auto bytes = read_open_file(*original.file, path_);
  // The descriptor is released even when reading failed, so a later call returns false without a
  // retry.
  original.file.reset();
  if (!bytes) {
    original.refusal = bytes.error().message;
    original.environment = true;
    return false;
  }
  original.bytes = std::move(*bytes);
  return true;
}

}  // namespace tess

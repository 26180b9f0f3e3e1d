// The fixture of the file system seam's tests: a fresh directory for each
// test, removed with everything in it when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <iterator>

#include "core/testing/temp_dir.h"

namespace tess {

class FilesTest : public ::testing::Test {
 protected:
  size_t entry_count() const {
    namespace fs = std::filesystem;
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_.path()), {}));
  }

  test::TempDir dir_{"files"};
};

}  // namespace tess

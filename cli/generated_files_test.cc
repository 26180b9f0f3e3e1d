/*
 * Checks write_generated_files in its text, JSON and directory forms, comparing captured output
 * and file contents byte for byte. Failure cases compare the full message, so they depend on its
 * wording and on the system's error numbers.
 */
#include "cli/generated_files.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace tess {
namespace {

namespace fs = std::filesystem;

// Both texts end in a line feed, which the expected blank line between sections relies on.
std::vector<GeneratedFile> two_files() { return {{"tessaline-map.conf", "map\n"}, {"tessaline-location.conf", "loc\n"}}; }

class GeneratedFilesTest : public testing::Test {
 protected:
  test::TempDir dir_{"gen"};
};

TEST_F(GeneratedFilesTest, PrintsSectionsWithoutOutDir) {
  testing::internal::CaptureStdout();
  // quiet is set to show that it does not suppress the generated text.
  ASSERT_TRUE(write_generated_files(std::nullopt, {.json = false, .quiet = true}, two_files()));
  // A single file prints without a heading, so "one" directly follows the last line of the first
  // call in the shared capture.
  ASSERT_TRUE(write_generated_files(std::nullopt, {}, {{"tessaline.conf", "one"}}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "# ---- tessaline-map.conf ----\nmap\n\n# ---- tessaline-location.conf ----\nloc\none");
}

TEST_F(GeneratedFilesTest, JsonArrayWithoutOutDir) {
  testing::internal::CaptureStdout();
  ASSERT_TRUE(write_generated_files(std::nullopt, {.json = true}, {{"tessaline.conf", "rules\n"}}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[\n  {\n    \"name\": \"tessaline.conf\",\n    \"text\": \"rules\\n\"\n  }\n]\n");
}

TEST_F(GeneratedFilesTest, WritesIntoNewDirectory) {
  // Neither a nor b exists, so the parent must be created too.
  fs::path out = dir_ / "a" / "b";
  testing::internal::CaptureStdout();
  ASSERT_TRUE(write_generated_files(out, {}, two_files()));
  // The json call writes its files but prints no line, so the capture holds just the two lines of
  // the first call.
  ASSERT_TRUE(write_generated_files(dir_ / "json", {.json = true}, two_files()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "wrote " + (out / "tessaline-map.conf").string() +
                                                        "\nwrote " + (out / "tessaline-location.conf").string() +
                                                        "\n");
  EXPECT_EQ(test::read_file(out / "tessaline-map.conf"), "map\n");
  EXPECT_EQ(test::read_file(dir_ / "json" / "tessaline-location.conf"), "loc\n");
}

TEST_F(GeneratedFilesTest, FailuresNameThePath) {
  test::write_file(dir_ / "file", "x");
  // A regular file stands where a parent directory is needed, so creating the directory fails
  // before any file is written.
  auto result = write_generated_files(dir_ / "file" / "sub", {}, two_files());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().exit_code, 1);
  EXPECT_EQ(result.error().message, (dir_ / "file" / "sub").string() + ": Not a directory (os error 20)");

  // The second file cannot be written: the first stays, the failure names the second.
  fs::create_directories(dir_ / "out" / "tessaline-location.conf");
  // Swallows the "wrote" line of the first file.
  testing::internal::CaptureStdout();
  result = write_generated_files(dir_ / "out", {}, two_files());
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            (dir_ / "out" / "tessaline-location.conf").string() + ": Is a directory (os error 21)");
  EXPECT_EQ(test::read_file(dir_ / "out" / "tessaline-map.conf"), "map\n");

  // A link at a name is not written through: its target keeps its bytes.
  test::write_file(dir_ / "victim", "keep");
  fs::create_directories(dir_ / "linked");
  fs::create_symlink(dir_ / "victim", dir_ / "linked" / "tessaline.conf");
  // Fails before the target is opened; writing through the link would have replaced "keep" with
  // the rules.
  result = write_generated_files(dir_ / "linked", {}, {{"tessaline.conf", "rules\n"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, (dir_ / "linked" / "tessaline.conf").string() +
                                        ": a symbolic link, which gen does not write through (remove it, or "
                                        "choose another --out)");
  EXPECT_EQ(test::read_file(dir_ / "victim"), "keep");
}

}  // namespace
}  // namespace tess

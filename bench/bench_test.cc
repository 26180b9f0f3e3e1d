// The bench programs' command lines, run as built.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct BenchRun {
  int code = -1;
  std::string out;  // the standard output, then the standard error stream
};

// Runs a bench program of the build with the shell words in `args`.
BenchRun run_bench(const char* name, const std::string& args) {
  BenchRun run;
  const std::string command = std::string(TESSALINE_BENCH_DIR) + "/" + name + " " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
  const int status = pclose(pipe);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(BenchPrograms, PrintTheirUsageOnHelpAndRefuseBadArguments) {
  struct Case {
    const char* name;
    std::string args;
    int code;
    std::string shown;
  };
  const Case cases[] = {
      {"codec_bench", "--help", 0, "usage: codec_bench"},
      {"inventory_bench", "--help", 0, "usage: inventory_bench"},
      {"watch_bench", "--help", 0, "usage: watch_bench"},
      {"watch_bench", "-h", 0, "usage: watch_bench"},
      {"codec_bench", "--jobs 3", 2, "unknown option --jobs"},
      {"codec_bench", "/nonexistent/images", 2, "not a directory: /nonexistent/images"},
      {"inventory_bench", "--dir", 2, "a value is missing after --dir"},
      {"inventory_bench", "--fresh --memory", 2, "not both"},
      {"inventory_bench", "/nonexistent/images", 2, "not a directory: /nonexistent/images"},
      {"watch_bench", "--dirs many", 2, "not a valid number: many"},
      {"watch_bench", "--pairs", 2, "a value is missing after --pairs"},
      {"watch_bench", "--idle 5", 2, "unknown argument --idle"},
  };
  for (const Case& c : cases) {
    const BenchRun run = run_bench(c.name, c.args);
    EXPECT_EQ(run.code, c.code) << c.name << " " << c.args << ":\n" << run.out;
    EXPECT_NE(run.out.find(c.shown), std::string::npos) << c.name << " " << c.args << ":\n"
                                                        << run.out;
    if (c.code == 2) {
      EXPECT_NE(run.out.find("usage: "), std::string::npos) << run.out;
    }
  }
}

TEST(BenchPrograms, CodecBenchTakesTheImagesOfSubdirectories) {
  tess::test::TempDir dir("codec-bench");
  fs::create_directories(dir / "a" / "b");
  fs::create_directories(dir / "c");
  for (const fs::path& image : {dir / "a" / "b" / "x.jpg", dir / "c" / "x.jpg"}) {
    const std::string convert = "convert -size 24x16 gradient:red-blue '" + image.string() + "'";
    ASSERT_EQ(std::system(convert.c_str()), 0);
  }
  const BenchRun run = run_bench("codec_bench", "'" + dir.path().string() + "'");
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_NE(run.out.find("webp  images 2"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("identical 2/2"), std::string::npos) << run.out;
}

}  // namespace

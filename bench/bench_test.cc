// The bench programs' command lines, run as built.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/testing/temp_dir.h"
#include "watch/testing/watcher_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the built programs as child processes and judges them by exit code, printed text and what
// they leave behind. The tests that let a program finish go through run_bench, which blocks until
// it ends and hands back a BenchRun. The test that stops a program halfway spawns it directly,
// since it needs the pid to signal, and uses descendants to learn which processes must be gone
// afterwards. The expected texts are pieces of the programs' own messages, so new wording there
// needs a change here.
struct BenchRun {
  // Stays -1 when the pipe could not be opened or the shell did not exit normally; no case expects
  // that value.
  int code = -1;
  std::string out;  // the standard output, then the standard error stream
};

// Runs a bench program of the build with the shell words in `args`.
BenchRun run_bench(const char* name, const std::string& args) {
  BenchRun run;
  // The shell splits `args` unescaped, so callers put their own quotes around paths.
  const std::string command = std::string(TESSALINE_BENCH_DIR) + "/" + name + " " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  // Reads to the end of the output before pclose, so that the program neither blocks on a full
  // pipe nor writes to a closed one.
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
  // `shown` has to match across the parts that Args::fail joins with spaces: "--fresh --memory"
  // fails with "choose one of --fresh and --memory, not" and "both", which prints "not both".
  const Case cases[] = {
      {"codec_bench", "--help", 0, "usage: codec_bench"},
      {"inventory_bench", "--help", 0, "usage: inventory_bench"},
      {"watch_bench", "--help", 0, "usage: watch_bench"},
      {"watch_bench", "-h", 0, "usage: watch_bench"},
      {"codec_bench", "--jobs 3", 2, "unknown option --jobs"},
      {"codec_bench", "--preset slow", 2, "not a preset: slow"},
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
    // A refusal prints the usage after its message, so both must be found in the same output.
    if (c.code == 2) {
      EXPECT_NE(run.out.find("usage: "), std::string::npos) << run.out;
    }
  }
}

// The processes below `ancestor` (its children, theirs, …) with their command lines.
std::map<pid_t, std::string> descendants(pid_t ancestor) {
  std::map<pid_t, pid_t> parents;
  std::map<pid_t, std::string> command_lines;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const pid_t pid = std::atoi(entry.path().filename().c_str());
    // Names that are not numbers, such as "self", become 0 here and are skipped.
    if (pid <= 0) continue;
    const std::string text = tess::test::read_file(entry.path() / "stat");
    // The program name in parentheses may itself hold spaces or ")", so the last ")" marks its
    // end.
    if (text.rfind(')') == std::string::npos) continue;
    // In "12 (sh) S 7" the last ")" is at 6 and the parent's pid starts at 10, past the one-letter
    // state.
    parents[pid] = std::atoi(text.c_str() + text.rfind(')') + 4);  // after ") S "
    std::string line = tess::test::read_file(entry.path() / "cmdline");
    // The kernel separates the arguments with NUL bytes; spaces make them one readable line for
    // the failure messages.
    std::replace(line.begin(), line.end(), '\0', ' ');
    command_lines[pid] = line;
  }
  std::map<pid_t, std::string> found;
  // The map runs in pid order, and a child can have a lower pid than its parent, so one pass may
  // miss some. With 20 below 10 and 15 below 20, the first pass finds 20, the second 15, and the
  // third adds nothing and ends the loop. SIZE_MAX makes the first pass run.
  for (size_t size = SIZE_MAX; size != found.size();) {
    size = found.size();
    for (const auto& [pid, parent] : parents) {
      if (parent == ancestor || found.contains(parent)) found.emplace(pid, command_lines[pid]);
    }
  }
  return found;
}

TEST(BenchPrograms, WatchBenchEndsItsProgramsAndRemovesItsTreeWhenStopped) {
  const std::string binary = std::string(" --binary ") + TESSALINE_BINARY;
  struct Case {
    int signal;
    std::string args;
    std::vector<std::string> running;  // what the bench's programs name when it is stopped
  };
  // All needles of a case must show up in one look at the processes, though each may be in a
  // different one.
  const Case cases[] = {
      {SIGINT, "--dirs 100 --pairs 1 --idle-seconds 60", {"inotifywait"}},
      {SIGTERM, "--dirs 100 --pairs 1 --idle-seconds 0" + binary, {"/watch.toml"}},
      {SIGTERM, "--dirs 100 --pairs 1 --idle-seconds 0 --flood-images 100" + binary,
       {"inotifywait", "/flood/watch.toml"}},
      {SIGINT, "--dirs 100 --pairs 1 --idle-seconds 0 --flood-images 1 --moved-images 300" + binary,
       {"/moved/watch.toml"}},
  };
  for (const Case& c : cases) {
    tess::test::TempDir dir("watch-bench-stop");
    std::vector<std::string> args = {std::string(TESSALINE_BENCH_DIR) + "/watch_bench"};
    std::istringstream words(c.args);
    // No shell is involved, so words are split at white space alone and quotes would be passed on
    // as they are.
    for (std::string word; words >> word;) args.push_back(word);
    std::vector<char*> argv;
    // The pointers lead into `args`, which must not grow or change from here until the spawn.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string out_path = (dir / "out").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT, 0644);
    // Must follow the opening of 1: both streams then share one file and one offset, and neither
    // overwrites the other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t bench = -1;
    ASSERT_EQ(posix_spawn(&bench, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Must stay the name the bench gives its tree, or the check that the tree is gone would hold
    // whatever happened.
    const fs::path tree = fs::temp_directory_path() / ("watch-bench-" + std::to_string(bench));
    std::map<pid_t, std::string> programs;
    const bool running = tess::test::wait_until(
        [&] {
          // Each look replaces the last, so `programs` ends as the processes seen just before the
          // signal.
          programs = descendants(bench);
          return std::ranges::all_of(c.running, [&](const std::string& needle) {
            return std::ranges::any_of(programs, [&](const auto& program) {
              return program.second.find(needle) != std::string::npos;
            });
          });
        },
        120s);
    ::kill(bench, c.signal);
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the bench still runs and its pid once it has ended,
    // which also fills `status`.
    const bool ended = tess::test::wait_until(
        [&] { return ::waitpid(bench, &status, WNOHANG) == bench; }, 60s);
    const std::string out = tess::test::read_file(out_path);
    // These are EXPECTs, not ASSERTs, so that the cleanup below still runs after a failure.
    EXPECT_TRUE(running) << c.args << ":\n" << out;
    // The bench must die of the signal itself; an exit with a code, even after a full cleanup,
    // does not count.
    EXPECT_TRUE(ended && WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << c.args;
    for (const auto& [pid, command_line] : programs) {
      // Signal 0 delivers nothing and only asks whether the process exists; SIGKILL then ends one
      // that was left, so it cannot disturb the next case.
      EXPECT_NE(::kill(pid, 0), 0) << c.args << ": left running: " << command_line;
      ::kill(pid, SIGKILL);
    }
    EXPECT_FALSE(fs::exists(tree)) << c.args;
    std::error_code ignored;
    fs::remove_all(tree, ignored);
  }
}

TEST(BenchPrograms, CodecBenchTakesTheImagesOfSubdirectories) {
  tess::test::TempDir dir("codec-bench");
  fs::create_directories(dir / "a" / "b");
  fs::create_directories(dir / "c");
  // Two images of the same name at different depths: both must be found, and their outputs get
  // different names.
  for (const fs::path& image : {dir / "a" / "b" / "x.jpg", dir / "c" / "x.jpg"}) {
    const std::string convert = "convert -size 24x16 gradient:red-blue '" + image.string() + "'";
    ASSERT_EQ(std::system(convert.c_str()), 0);
  }
  const BenchRun run = run_bench("codec_bench", "'" + dir.path().string() + "'");
  EXPECT_EQ(run.code, 0) << run.out;
  // The bench pads the format's name to five characters, hence the two spaces after "webp".
  EXPECT_NE(run.out.find("webp  images 2"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("identical 2/2"), std::string::npos) << run.out;
}

TEST(BenchPrograms, InventoryBenchGrowthComparesTheLargestSiteWithTheSmallestInAnyOrder) {
  // The largest is three times the smallest in each list. In the last one, last over first would
  // be 300/200, so only a choice by size gives 600/200 = 3.
  for (const char* sizes : {"--originals 300 --originals 100", "--originals 100 --originals 300",
                            "--originals 200 --originals 600 --originals 300"}) {
    tess::test::TempDir dir("inventory-bench-growth");
    const BenchRun run =
        run_bench("inventory_bench", "--fresh --dir '" + dir.path().string() + "' " + sizes);
    EXPECT_EQ(run.code, 0) << sizes << ":\n" << run.out;
    EXPECT_NE(run.out.find("  3x the originals: records on "), std::string::npos)
        << sizes << ":\n" << run.out;
  }
}

// With --preset fast, avifenc is given the fast preset's settings and makes the same bytes.
TEST(BenchPrograms, CodecBenchComparesTheChosenPreset) {
  tess::test::TempDir dir("codec-bench");
  const std::string convert =
      "convert -size 48x32 gradient:red-blue '" + (dir / "x.jpg").string() + "'";
  ASSERT_EQ(std::system(convert.c_str()), 0);
  const BenchRun run = run_bench("codec_bench", "--preset fast '" + dir.path().string() + "'");
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_NE(run.out.find("avif fast at quality 60"), std::string::npos) << run.out;
  const size_t avif = run.out.find("avif  images 1");
  ASSERT_NE(avif, std::string::npos) << run.out;
  // Searching from the avif line on keeps the webp line, printed before it, from supplying the
  // match.
  EXPECT_NE(run.out.find("identical 1/1", avif), std::string::npos) << run.out;
}

}  // namespace

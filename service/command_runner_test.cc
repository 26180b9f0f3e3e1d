/*
 * Runs real children through the runner of the build platform and checks the status, the captured
 * text and the messages made from them. Most cases go through the sh helper, which hands a script
 * to the shell and discards its output unless told otherwise, so a POSIX shell has to be on PATH.
 * The Windows wording is checked by passing the platform explicitly, with no child involved.
 */
#include "service/command_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace tess {
namespace {

std::expected<ChildResult, std::string> sh(const std::string& script,
                                           ChildOutput output = ChildOutput::Discard) {
  return system_command_runner().run("sh", {"-c", script}, output);
}

TEST(CommandRunner, ExitCodesAndSignals) {
  auto exited = sh("exit 3");
  ASSERT_TRUE(exited) << exited.error();
  EXPECT_FALSE(exited->status.signaled);
  EXPECT_EQ(exited->status.code, 3);
  EXPECT_EQ(describe_exit_status(exited->status), "exit status: 3");

  // $$ is the shell's own process id, so the shell ends itself; a status of 7 would mean that the
  // signal had no effect.
  auto killed = sh("kill -TERM $$; exit 7");
  ASSERT_TRUE(killed);
  EXPECT_EQ(describe_exit_status(killed->status), "signal: 15 (SIGTERM)");
  EXPECT_TRUE(sh("true")->status.success());
}

TEST(CommandRunner, AProgramThatCannotStartNamesItself) {
  auto missing = system_command_runner().run("tessaline-no-such-program", {}, ChildOutput::Inherit);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "tessaline-no-such-program: No such file or directory");
}

TEST(CommandRunner, CapturesTheErrorOutputOnly) {
  auto ran = sh("echo out; echo 'access denied' >&2; exit 5", ChildOutput::Capture);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->error_output, "access denied\n");
  EXPECT_EQ(ran->status.code, 5);
}

// The watcher blocks SIGINT and SIGTERM in every thread; a child must still
// die of them, and of a SIGINT the parent ignores.
TEST(CommandRunner, ChildGetsDefaultSignals) {
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  struct sigaction ignore {
  }, old_int{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &old_int);

  auto term = sh("kill -TERM $$; exit 7");
  auto interrupt = sh("kill -INT $$; exit 7");

  // Restored before any assertion, since a failing ASSERT leaves the test function at once and the
  // later tests would run with SIGINT ignored and both signals blocked.
  sigaction(SIGINT, &old_int, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(term && interrupt);
  EXPECT_EQ(describe_exit_status(term->status), "signal: 15 (SIGTERM)");
  EXPECT_EQ(describe_exit_status(interrupt->status), "signal: 2 (SIGINT)");
}

TEST(RunCommand, FailureNamesTheCommandAndItsStatus) {
  EXPECT_TRUE(run_command(system_command_runner(), "true", {}));
  auto failed = run_command(system_command_runner(), "sh", {"-c", "exit 1"});
  ASSERT_FALSE(failed);
  // The arguments are joined with plain spaces, without quoting: the text is for reading, not for
  // pasting into a shell.
  EXPECT_EQ(failed.error(), "sh -c exit 1 failed (exit status: 1)");
}

TEST(DescribeExitStatus, WindowsCodes) {
  EXPECT_EQ(describe_exit_status({false, 1}, Platform::Windows), "exit code: 1");
  // The top bit is set, so the code is held as the negative int -1073741819 and has to be printed
  // from its unsigned bits.
  EXPECT_EQ(describe_exit_status({false, static_cast<int>(0xC0000005u)}, Platform::Windows),
            "exit code: 0xC0000005");
}

}  // namespace
}  // namespace tess

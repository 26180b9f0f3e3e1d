/*
 * Drives the plan runner with stubbed checks, action and prompt, and looks at exit code, output
 * and the number of calls. The helper run() builds the same two-step plan each time, so tests vary
 * only the flags, the checks, the outcome and the answer. The functions that ask, print checks or
 * convert check items are tested directly, with lambdas in place of the terminal.
 */
#include "cli/plan.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

// What one run left behind: the captured streams, and counters telling which of the plan's
// callbacks and the prompt were reached.
struct PlanRun {
  int exit_code;
  std::string out, err;
  int checks_calls = 0, carry_out_calls = 0, prompt_calls = 0;
};

std::vector<PlanCheck> passing() { return {{"the user www-data exists", std::nullopt, 5, true}}; }

// Runs a two-step plan whose checks and carrying out are given.
PlanRun run(OutputMode mode, bool yes, bool dry_run, std::vector<PlanCheck> checks,
        std::expected<std::string, CarryOutError> outcome, PromptAnswer answer = PromptAnswer::Confirmed) {
  // Value-initialised, so exit_code starts at 0. The lambdas below hold references to this object
  // and to the parameters, which is sound because the runner calls them before run() returns.
  PlanRun result{};
  InstallPlan plan;
  // One step without details and one with two, so both shapes appear in the text and in the JSON.
  plan.steps = {{"Write the unit", {}}, {"Reload systemd", {"systemctl daemon-reload", "systemctl enable x"}}};
  plan.will_not = {"It will not start the service."};
  plan.checks = [&] {
    ++result.checks_calls;
    return checks;
  };
  plan.carry_out = [&] {
    ++result.carry_out_calls;
    return outcome;
  };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  result.exit_code = run_plan_with_prompt(mode, yes, dry_run, std::move(plan), [&](const OutputMode&) {
    ++result.prompt_calls;
    return answer;
  });
  // Both captures end here, before returning, because GoogleTest allows just one active capture
  // per stream and several tests call run() repeatedly.
  result.err = testing::internal::GetCapturedStderr();
  result.out = testing::internal::GetCapturedStdout();
  return result;
}

// The text-mode plan, which opens the output whatever happens next. Details are indented by seven
// blanks, past the step's number.
const char* kPlanText =
    "This will:\n"
    "  1. Write the unit\n"
    "  2. Reload systemd\n"
    "       systemctl daemon-reload\n"
    "       systemctl enable x\n"
    "It will not start the service.\n";

TEST(RunPlan, ConfirmedAndDone) {
  PlanRun r = run({}, false, false, passing(), "Done. Start it with: systemctl start x");
  EXPECT_EQ(r.exit_code, 0);
  // The stub prompt writes nothing, so no "Proceed?" shows up between the plan and the checks.
  EXPECT_EQ(r.out, std::string(kPlanText) +
                       "Checking:\n  ok    the user www-data exists\nDone. Start it with: systemctl start x\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.prompt_calls, 1);
  EXPECT_EQ(r.carry_out_calls, 1);
}

// Each row takes one path through the runner and fixes how often the checks, the action and the
// prompt are called. The zeros matter as much as the ones: a dry run must never reach carry_out,
// and a refusal must not even run the checks.
TEST(RunPlan, Scenarios) {
  struct Case {
    const char* name;
    bool yes, dry_run;
    std::vector<PlanCheck> checks;
    PromptAnswer answer;
    int exit_code, checks_calls, carry_out_calls, prompt_calls;
    std::string last_line;
  };
  // ok3 asks for 3 but has passed. Paired with fail2 it shows that the codes of passed checks are
  // ignored: only the 2 counts, and it is reported as 5.
  PlanCheck fail5{"a", std::nullopt, 5, false}, fail3{"b", std::nullopt, 3, false},
      fail2{"c", std::nullopt, 2, false}, ok3{"d", std::nullopt, 3, true};
  // The row with `yes` carries the answer Declined, so a prompt asked by mistake would change the
  // exit code and not just the counter. In the row with 5 and 3 the lower-ranking 5 stands first,
  // which shows that the search goes on after a failure.
  const Case cases[] = {
      {"dry run passes", false, true, passing(), PromptAnswer::Confirmed, 0, 1, 0, 0,
       "Dry run: every check passed; nothing was changed."},
      {"dry run with yes", true, true, passing(), PromptAnswer::Confirmed, 0, 1, 0, 0,
       "Dry run: every check passed; nothing was changed."},
      {"dry run no checks", false, true, {}, PromptAnswer::Confirmed, 0, 1, 0, 0,
       "Dry run: every check passed; nothing was changed."},
      {"dry run 5 and 3", false, true, {fail5, fail3}, PromptAnswer::Confirmed, 3, 1, 0, 0,
       "Dry run: nothing was changed."},
      {"dry run 2 gives 5", false, true, {fail2, ok3}, PromptAnswer::Confirmed, 5, 1, 0, 0,
       "Dry run: nothing was changed."},
      {"declined", false, false, passing(), PromptAnswer::Declined, 5, 0, 0, 1, "Nothing was changed."},
      {"no terminal", false, false, passing(), PromptAnswer::NoTerminal, 5, 0, 0, 1,
       "No terminal to ask: nothing was changed. Run it again with --yes to proceed (or --dry-run to check)."},
      {"yes skips the prompt", true, false, passing(), PromptAnswer::Declined, 0, 1, 1, 0, "closing"},
      {"confirmed, check fails", false, false, {fail3}, PromptAnswer::Confirmed, 3, 1, 0, 1,
       "Nothing was changed."},
  };
  for (const Case& c : cases) {
    PlanRun r = run({}, c.yes, c.dry_run, c.checks, "closing", c.answer);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(r.checks_calls, c.checks_calls) << c.name;
    EXPECT_EQ(r.carry_out_calls, c.carry_out_calls) << c.name;
    EXPECT_EQ(r.prompt_calls, c.prompt_calls) << c.name;
    EXPECT_TRUE(r.out.starts_with(kPlanText)) << c.name;
    // The closing message must be the last thing on stdout; the output is added to the failure
    // text because the check itself would only say false.
    EXPECT_TRUE(r.out.ends_with(c.last_line + "\n")) << c.name << ": " << r.out;
  }
}

TEST(RunPlan, FailedCarryOut) {
  struct Case {
    CarryOutError error;
    std::string message;
  };
  // Rows without a fourth value leave `undone` true. That is why steps_made of 0 gives "were
  // undone" in the second row but "Nothing was changed." in the last, where undone is false.
  const Case cases[] = {
      {{"cannot write /etc/x", 1, {}}, "The steps already made were undone."},
      // A failing first step has undone its own part.
      {{"cannot write /etc/x", 0, {}}, "The steps already made were undone."},
      {{"systemctl failed", 2, {"Write the unit: cannot remove /etc/x"}},
       "Undoing these steps failed, their changes remain:\n  Write the unit: cannot remove /etc/x"},
      // An action that undoes nothing names the steps it left as they are.
      {{"systemctl failed", 1, {}, false}, "The steps already made were not undone: 1. Write the unit."},
      {{"systemctl failed", 2, {}, false},
       "The steps already made were not undone: 1. Write the unit; 2. Reload systemd."},
      {{"systemctl failed", 0, {}, false}, "Nothing was changed."},
  };
  for (const Case& c : cases) {
    PlanRun r = run({}, true, false, passing(), std::unexpected(c.error));
    EXPECT_EQ(r.exit_code, 1);
    // The cause appears on stderr alone, while stdout ends with the checks and the state of the
    // steps.
    EXPECT_EQ(r.err, "error: " + c.error.message + "\n");
    EXPECT_TRUE(r.out.ends_with("Checking:\n  ok    the user www-data exists\n" + c.message + "\n")) << r.out;
  }
}

TEST(RunPlan, JsonPrintsOnlyTheObject) {
  // A check with a hint is supplied, yet the declined prompt means it is never run and "checks"
  // must be null.
  PlanRun r = run({.json = true}, false, false, {{"x", "line 1\nline 2", 5, true}}, "closing",
              PromptAnswer::Declined);
  EXPECT_EQ(r.exit_code, 5);
  Json object = Json::parse(r.out);
  // Dumping both sides makes the order of the keys count, while the line breaks in the raw literal
  // do not.
  EXPECT_EQ(object.dump(), Json::parse(R"({"plan":[{"step":"Write the unit","details":[]},
      {"step":"Reload systemd","details":["systemctl daemon-reload","systemctl enable x"]}],
      "will_not":["It will not start the service."],"checks":null,"result":"not_changed",
      "message":"Nothing was changed.","exit_code":5})").dump());
  // Printing the parsed object again must give back the same bytes, so no plan text or prompt
  // slipped in beside it.
  EXPECT_EQ(r.out, pretty_json(object) + "\n");

  // An absent hint must appear as null, not be left out.
  r = run({.json = true}, true, false, {{"x", "hint", 5, true}, {"y", std::nullopt, 3, true}}, "Done.");
  object = Json::parse(r.out);
  EXPECT_EQ(object["checks"].dump(),
            R"([{"ok":true,"check":"x","hint":"hint"},{"ok":true,"check":"y","hint":null}])");
  EXPECT_EQ(object["result"], "done");
  EXPECT_EQ(object["message"], "Done.");

  // Here the checks function runs and returns nothing, hence [] and not null.
  r = run({.json = true}, false, true, {}, "closing");
  EXPECT_EQ(Json::parse(r.out)["checks"], Json::array());
  EXPECT_EQ(Json::parse(r.out)["result"], "dry_run");
}

TEST(PrintPlanChecks, LabelsAndHintLines) {
  testing::internal::CaptureStdout();
  // The empty hint adds no line at all, and neither the carriage return nor the final line feed
  // reaches the output.
  print_plan_checks({{"passed", "", 5, true},
                     {"failed", "first\r\nsecond\n", 5, false},
                     {"no hint", std::nullopt, 5, false}});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Checking:\n  ok    passed\n  FAIL  failed\n        first\n        second\n  FAIL  no hint\n");
}

TEST(AskProceed, Answers) {
  // "yep" shows that the whole word is compared, not its first letter; the empty line shows that
  // refusing is the default.
  const std::pair<const char*, PromptAnswer> cases[] = {
      {"y", PromptAnswer::Confirmed},   {"Y", PromptAnswer::Confirmed},
      {" yes \r", PromptAnswer::Confirmed}, {"YES", PromptAnswer::Confirmed},
      {"yep", PromptAnswer::Declined},  {"n", PromptAnswer::Declined},
      {"", PromptAnswer::Declined},
  };
  for (const auto& [line, answer] : cases) {
    testing::internal::CaptureStdout();
    // Claiming to be a terminal gets past the first test in ask_proceed_with, so the line is read.
    PromptInput input{[] { return true; }, [line = std::string(line)] { return line; }};
    EXPECT_EQ(ask_proceed_with({}, input), answer) << line;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Proceed? [y/N] ");
  }
}

TEST(AskProceed, PromptGoesToStderrUnderJson) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  PromptInput input{[] { return true; }, [] { return std::string("y"); }};
  EXPECT_EQ(ask_proceed_with({.json = true}, input), PromptAnswer::Confirmed);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Proceed? [y/N] ");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(AskProceed, NoTerminalReadsNothing) {
  bool read = false;
  // The reader would answer "y", so reading despite the missing terminal would show in the flag
  // and in the answer.
  PromptInput input{[] { return false; }, [&] {
                      read = true;
                      return std::string("y");
                    }};
  testing::internal::CaptureStdout();
  EXPECT_EQ(ask_proceed_with({}, input), PromptAnswer::NoTerminal);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(read);
}

TEST(CheckItemsToJson, LevelsAndHints) {
  // One item for each name in the level table, which ties the enum's values to their texts.
  EXPECT_EQ(check_items_to_json({{"a", std::nullopt, CheckLevel::Ok},
                                 {"b", "h", CheckLevel::Warn},
                                 {"c", std::nullopt, CheckLevel::Fail}})
                .dump(),
            R"([{"level":"ok","check":"a","hint":null},{"level":"warn","check":"b","hint":"h"},)"
            R"({"level":"fail","check":"c","hint":null}])");
}

}  // namespace
}  // namespace tess

// The plan runner: commands that change the host outside the site's own
// directories describe their changes as a plan, and the runner shows it, runs
// its checks, honours --dry-run and --yes, asks for confirmation on the
// terminal, has the plan carried out and reports the outcome as text or JSON.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/check.h"
#include "cli/output.h"

namespace tess {

struct PlanStep {
  std::string title;
  std::vector<std::string> details;  // the file written, the command run
};

struct PlanCheck {
  std::string text;
  std::optional<std::string> hint;  // may hold several lines
  uint32_t exit = 5;                // the exit code asked for when the check fails
  bool ok = true;
};

// How carrying out a plan failed. Unless `undone` is false, the plan has
// undone, in reverse order, the steps it made before it returns this; a plan
// that undoes nothing has the runner name the steps it left as they are.
struct CarryOutError {
  std::string message;
  size_t steps_made = 0;  // the first listed steps, in order
  // One "title: error" text per step whose undo failed; those changes remain.
  std::vector<std::string> undo_failures;
  bool undone = true;
};

struct InstallPlan {
  std::vector<PlanStep> steps;
  std::vector<std::string> will_not;
  std::function<std::vector<PlanCheck>()> checks;
  // Called at most once: makes the steps and gives the closing message.
  std::function<std::expected<std::string, CarryOutError>()> carry_out;
};

enum class PromptAnswer : uint8_t { Declined = 0, Confirmed = 1, NoTerminal = 2 };

using Prompt = std::function<PromptAnswer(const OutputMode&)>;

// Where the confirmation prompt reads from: the standard input by default.
struct PromptInput {
  std::function<bool()> is_terminal;
  std::function<std::string()> read_line;  // one line; what was read on end or error
};

PromptInput standard_input();

// Runs the plan with ask_proceed as the prompt; gives the exit code.
int run_plan(const OutputMode& mode, bool yes, bool dry_run, InstallPlan plan);
int run_plan_with_prompt(const OutputMode& mode, bool yes, bool dry_run, InstallPlan plan,
                         const Prompt& prompt);

// Asks "Proceed? [y/N] " on the terminal (stderr under json); "y" and "yes"
// in any case confirm.
PromptAnswer ask_proceed(const OutputMode& mode);
PromptAnswer ask_proceed_with(const OutputMode& mode, const PromptInput& input);

// Prints "Checking:" and one line per check with its hint lines.
void print_plan_checks(const std::vector<PlanCheck>& checks);

// Prints the outcome (the JSON object under json, else the message) and
// gives exit_code back. `checks` is absent when none were run.
int finish_plan(const OutputMode& mode, Json plan, const std::vector<std::string>& will_not,
                const std::string& result, const std::optional<std::vector<PlanCheck>>& checks,
                const std::string& message, int exit_code);

Json check_items_to_json(const std::vector<CheckItem>& items);

}  // namespace tess

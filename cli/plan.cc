/*
 * Takes an InstallPlan from its description to an exit code. run_plan_with_prompt shows the steps,
 * then either runs the checks alone for a dry run, or asks, checks and carries out, in that order.
 * Whichever way it ends, the result passes through finish_plan, which prints one JSON object or a
 * closing message. The prompt is passed in as a function and its input as a PromptInput, so both
 * can be replaced without a real terminal.
 */
#include "cli/plan.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "core/stream_text.h"

namespace tess {
namespace {

constexpr const char* kNoTerminal =
    "No terminal to ask: nothing was changed. Run it again with --yes to proceed (or --dry-run "
    "to check).";

void print_text(const std::string& text) { write_line(stdout, text); }

Json plan_json(const std::vector<PlanStep>& steps) {
  std::vector<Json> objects;
  for (const PlanStep& step : steps) {
    Json object;
    object["step"] = step.title;
    object["details"] = strings_to_json_array(step.details);
    objects.push_back(std::move(object));
  }
  return values_to_json_array(std::move(objects));
}

void print_plan(const InstallPlan& plan) {
  print_text("This will:");
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    print_text("  " + std::to_string(i + 1) + ". " + plan.steps[i].title);
    for (const std::string& detail : plan.steps[i].details) print_text("       " + detail);
  }
  for (const std::string& line : plan.will_not) print_text(line);
}

// 0 when every check passed, else 3 when a failed check asks for 3, else 5.
int failed_checks_exit(const std::vector<PlanCheck>& checks) {
  bool failed = false;
  for (const PlanCheck& check : checks) {
    if (check.ok) continue;
    // A failed check asking for 3 wins wherever it stands: failures with 5 and then 3 give 3.
    // Other codes are not passed on, so a lone failure with 2 gives 5.
    if (check.exit == 3) return 3;
    failed = true;
  }
  return failed ? 5 : 0;
}

// The order of the tests matters. `undone` is true by default and may still be true when some undo
// failed, so undo_failures is looked at first; otherwise the message would claim a full undo.
std::string failure_message(const CarryOutError& error, const std::vector<PlanStep>& steps) {
  if (!error.undo_failures.empty()) {
    std::string message = "Undoing these steps failed, their changes remain:";
    for (const std::string& failure : error.undo_failures) message += "\n  " + failure;
    return message;
  }
  if (error.undone) return "The steps already made were undone.";
  if (error.steps_made == 0) return "Nothing was changed.";
  std::string message = "The steps already made were not undone:";
  // Keeps the index inside the list should steps_made exceed the number of steps listed.
  const size_t made = std::min(error.steps_made, steps.size());
  for (size_t i = 0; i < made; ++i) {
    message += " " + std::to_string(i + 1) + ". " + steps[i].title + (i + 1 < made ? ";" : ".");
  }
  return message;
}

std::string trim_lower(std::string text) {
  // Taking unsigned char keeps bytes above 0x7F from comparing as negative numbers. The range from
  // \t to \r covers tab, line feed, vertical tab, form feed and carriage return, so " yes \r" is
  // trimmed to "yes".
  auto blank = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && blank(text.back())) text.pop_back();
  size_t start = 0;
  while (start < text.size() && blank(text[start])) ++start;
  text.erase(0, start);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

// The result of getline is not tested: at the end of input the line stays empty, which
// ask_proceed_with takes as a refusal.
PromptInput standard_input() {
  return {[] { return isatty(STDIN_FILENO) == 1; },
          [] {
            std::string line;
            std::getline(std::cin, line);
            return line;
          }};
}

int run_plan(const OutputMode& mode, bool yes, bool dry_run, InstallPlan plan) {
  return run_plan_with_prompt(mode, yes, dry_run, std::move(plan), ask_proceed);
}

int run_plan_with_prompt(const OutputMode& mode, bool yes, bool dry_run, InstallPlan plan,
                         const Prompt& prompt) {
  // Built in text mode as well, because finish hands it to finish_plan in both modes.
  Json steps = plan_json(plan.steps);
  if (!mode.json) print_plan(plan);
  auto finish = [&](const char* result, const std::optional<std::vector<PlanCheck>>& checks,
                    const std::string& message, int exit_code) {
    std::fflush(stdout);
    return finish_plan(mode, steps, plan.will_not, result, checks, message, exit_code);
  };
  auto run_checks = [&] {
    // Calling an empty std::function would throw, so a plan without a checks function counts as
    // one with an empty list, which passes.
    std::vector<PlanCheck> checks = plan.checks ? plan.checks() : std::vector<PlanCheck>{};
    if (!mode.json) print_plan_checks(checks);
    return checks;
  };

  // Tested before `yes`, so a dry run given both flags still neither asks nor changes anything.
  if (dry_run) {
    std::vector<PlanCheck> checks = run_checks();
    if (int code = failed_checks_exit(checks); code != 0) {
      return finish("not_changed", checks, "Dry run: nothing was changed.", code);
    }
    return finish("dry_run", checks, "Dry run: every check passed; nothing was changed.", 0);
  }
  if (!yes) {
    std::fflush(stdout);
    switch (prompt(mode)) {
      // The checks run only after consent, so both refusals pass nullopt, which becomes null in
      // the JSON object.
      case PromptAnswer::Declined: return finish("not_changed", std::nullopt, "Nothing was changed.", 5);
      case PromptAnswer::NoTerminal: return finish("not_changed", std::nullopt, kNoTerminal, 5);
      case PromptAnswer::Confirmed: break;
    }
  }
  std::vector<PlanCheck> checks = run_checks();
  if (int code = failed_checks_exit(checks); code != 0) {
    return finish("not_changed", checks, "Nothing was changed.", code);
  }
  // Unlike checks, carry_out has no fallback: a plan that can get this far must have it set.
  std::expected<std::string, CarryOutError> outcome = plan.carry_out();
  if (!outcome) {
    // Flushing stdout before the error and stderr after it keeps plan, error and closing message
    // in order when both streams share a terminal. The error text goes to stderr only; the closing
    // message tells what became of the steps.
    std::fflush(stdout);
    write_line(stderr, "error: " + outcome.error().message);
    std::fflush(stderr);
    return finish("failed", checks, failure_message(outcome.error(), plan.steps), 1);
  }
  return finish("done", checks, *outcome, 0);
}

PromptAnswer ask_proceed(const OutputMode& mode) { return ask_proceed_with(mode, standard_input()); }

PromptAnswer ask_proceed_with(const OutputMode& mode, const PromptInput& input) {
  if (!input.is_terminal()) return PromptAnswer::NoTerminal;
  // Under json, stdout must hold nothing but the result object.
  std::FILE* out = mode.json ? stderr : stdout;
  std::fputs("Proceed? [y/N] ", out);
  std::fflush(out);
  std::string answer = trim_lower(input.read_line());
  return answer == "y" || answer == "yes" ? PromptAnswer::Confirmed : PromptAnswer::Declined;
}

void print_plan_checks(const std::vector<PlanCheck>& checks) {
  print_text("Checking:");
  for (const PlanCheck& check : checks) {
    print_text(std::string(check.ok ? "  ok    " : "  FAIL  ") + check.text);
    if (!check.hint) continue;
    const std::string& hint = *check.hint;
    size_t start = 0;
    while (start < hint.size()) {
      // Without a further line feed find gives npos, which min turns into the size, so the last
      // piece runs to the end. For "first\r\nsecond\n" the pieces end at 6 and 13, then start
      // becomes 14, the size, and the loop stops without printing a blank line.
      size_t end = std::min(hint.find('\n', start), hint.size());
      std::string line = hint.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      print_text("        " + line);
      start = end + 1;
    }
  }
}

int finish_plan(const OutputMode& mode, Json plan, const std::vector<std::string>& will_not,
                const std::string& result, const std::optional<std::vector<PlanCheck>>& checks,
                const std::string& message, int exit_code) {
  Json object;
  object["plan"] = std::move(plan);
  object["will_not"] = strings_to_json_array(will_not);
  // An empty array means that the checks ran and there were none; null means that they were not
  // run.
  if (checks) {
    std::vector<Json> items;
    for (const PlanCheck& check : *checks) {
      Json item;
      item["ok"] = check.ok;
      item["check"] = check.text;
      item["hint"] = check.hint ? Json(*check.hint) : Json(nullptr);
      items.push_back(std::move(item));
    }
    object["checks"] = values_to_json_array(std::move(items));
  } else {
    object["checks"] = nullptr;
  }
  object["result"] = result;
  object["message"] = message;
  object["exit_code"] = exit_code;
  print_json(mode, object);
  if (!message.empty() && !mode.json) print_text(message);
  std::fflush(stdout);
  return exit_code;
}

Json check_items_to_json(const std::vector<CheckItem>& items) {
  // Indexed by the numeric value of the level, so the names must keep the order of CheckLevel; a
  // value above 2 would read past the end.
  static constexpr const char* kLevels[] = {"ok", "warn", "fail"};
  // A default Json is null; starting from an array makes an empty list come out as [].
  Json array = Json::array();
  for (const CheckItem& item : items) {
    Json object;
    object["level"] = kLevels[static_cast<int>(item.level)];
    object["check"] = item.text;
    object["hint"] = item.hint ? Json(*item.hint) : Json(nullptr);
    array.push_back(std::move(object));
  }
  return array;
}

}  // namespace tess

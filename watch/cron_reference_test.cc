// Cross-check of the cron module against python3-croniter (Debian's package,
// needed by this test only) over random patterns and start times in two time
// zones with clock changes. The reference script runs croniter on local wall
// time and applies the watcher's rules for skipped and repeated local times
// and for combining the day fields itself, where croniter's own handling
// differs (see the script).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "core/testing/temp_dir.h"
#include "watch/cron.h"
#include "watch/testing/time_zone.h"

namespace tess {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Runs a bare import and looks at the exit status alone, so a missing interpreter also counts as
// not available.
bool croniter_available() {
  const std::string command = std::string(kPython) + " -c 'import croniter' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Draws random patterns and start times from one generator. The patterns must all be valid, since
// the test stops at the first one parse_cron refuses.
class PatternMaker {
 public:
  explicit PatternMaker(uint32_t seed) : random_(seed) {}

  std::string pattern() {
    return field(0, 59, kNumbers) + " " + field(0, 23, kNumbers) + " " + field(1, 31, kNumbers) +
           " " + field(1, 12, kMonths) + " " + field(0, 6, kWeekdays, true);
  }

  std::time_t start() {
    // A quarter of the starts fall in the weeks of the clock changes.
    const int year = pick(2020, 2035);
    // Forty days from 1 March or 1 October reach about the 10th of the next month, which takes in
    // the changes of both zones, New York's early November one included.
    if (pick(0, 3) == 0) return test::utc(year, pick(0, 1) ? 3 : 10, 1) + pick(0, 40 * 86400);
    return test::utc(year, 1, 1) + pick(0, 365 * 86400 - 1);
  }

 private:
  static constexpr std::array<const char*, 0> kNumbers{};
  static constexpr std::array<const char*, 12> kMonths = {"jan", "Feb", "MAR", "apr", "May", "jun",
                                                          "JUL", "aug", "sep", "Oct", "nov", "DEC"};
  static constexpr std::array<const char*, 7> kWeekdays = {"sun", "Mon", "TUE", "wed",
                                                           "thu", "Fri", "sat"};

  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  template <size_t N>
  std::string value(int v, int low, const std::array<const char*, N>& names, bool sunday_seven) {
    // One Sunday in three is written as 7, to exercise the folding of 7 into 0.
    if (sunday_seven && v == 0 && pick(0, 2) == 0) return "7";
    // The numeric fields pass an empty array, which must not be indexed.
    if constexpr (N > 0) {
      // Names start at the field's lowest value: month 1 with low 1 is names[0].
      if (pick(0, 2) == 0) return names[v - low];
    }
    return std::to_string(v);
  }

  template <size_t N>
  std::string item(int low, int high, const std::array<const char*, N>& names, bool sunday_seven) {
    const int a = pick(low, high);
    // Drawn from `a` upwards, so a range never runs backwards.
    const int b = pick(a, high);
    // At most half the field's span, so that a step over the whole field hits more than one value:
    // 1 to 29 for minutes, 1 to 3 for weekdays.
    const std::string step = std::to_string(pick(1, std::max(1, (high - low) / 2)));
    switch (pick(0, 6)) {
      case 0:
        return "*";
      case 1:
        return "*/" + step;
      case 2:
        // Ranges pass false for sunday_seven, because a lower end of 0 written as 7 would give a
        // backwards range such as "7-3".
        return value(a, low, names, false) + "-" + value(b, low, names, false);
      case 3:
        return value(a, low, names, false) + "-" + value(b, low, names, false) + "/" + step;
      case 4:
        return std::to_string(a) + "/" + step;
      // Takes both 5 and 6, which makes a single value twice as likely as each other form.
      default:
        return value(a, low, names, sunday_seven);
    }
  }

  template <size_t N>
  std::string field(int low, int high, const std::array<const char*, N>& names,
                    bool sunday_seven = false) {
    // A third of the fields are a plain "*"; otherwise narrow fields would pile up and many
    // patterns would have no occurrence within the search span.
    if (pick(0, 2) == 0) return "*";
    std::string text = item(low, high, names, sunday_seven);
    // Gives lists of one to three items. A "*" may stand among them, as in "*,13", where its place
    // decides how the day fields combine.
    for (int more = pick(0, 2); more > 0; --more)
      text += "," + item(low, high, names, sunday_seven);
    return text;
  }

  std::mt19937 random_;
};

struct Case {
  std::string pattern;
  std::time_t start;
};

// The reference's answers, "none" or seconds since the epoch, one per case.
std::vector<std::string> reference(const std::vector<Case>& cases, const std::string& zone) {
  test::TempDir dir("croniter");
  {
    // The inner block closes the stream, so the cases are on disk before the script reads them.
    std::ofstream in(dir / "cases");
    for (const Case& c : cases) in << c.pattern << '\t' << c.start << '\n';
  }
  // The script gets the zone through TZ, one case per line on its input, and writes its answers to
  // a file.
  const std::string command = "TZ=" + zone + " " + kPython +
                              " " TESSALINE_TESTDATA "/testdata/cron_reference.py < " +
                              (dir / "cases").string() + " > " + (dir / "answers").string();
  // An ASSERT cannot be used in a function that returns a value; after a failure here the caller's
  // check of the answer count can still stop the test.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::vector<std::string> answers;
  std::ifstream out(dir / "answers");
  for (std::string line; std::getline(out, line);) answers.push_back(line);
  return answers;
}

class CronReference : public ::testing::TestWithParam<const char*> {};

TEST_P(CronReference, NextOccurrencesAgreeWithCroniter) {
  if (!croniter_available()) GTEST_SKIP() << "python3-croniter is not installed";
  const std::string zone_name = GetParam();
  test::ScopedTimeZone zone(zone_name);
  if (!zone.installed()) GTEST_SKIP() << "no " << zone_name << " zone";

  // The fixed seed gives the same cases on each run of a build, so a mismatch can be reproduced.
  PatternMaker maker(20260101);
  std::vector<Case> cases;
  for (int i = 0; i < 2000; ++i) cases.push_back({maker.pattern(), maker.start()});
  // Patterns that hit the hours of the clock changes.
  for (const char* pattern : {"*/10 * * * *", "30 2 * * *", "0 * * * *", "15,45 1-3 * * *",
                              "0 0 29 2 *", "0 0 31 2 *", "0 2 * mar,oct,nov sun"}) {
    // Each of the seven patterns gets twenty starts. With the seven below that adds 280 cases to
    // the 2000 random ones.
    for (int i = 0; i < 20; ++i) cases.push_back({pattern, maker.start()});
  }
  // Patterns whose day fields croniter alone would combine otherwise.
  for (const char* pattern : {"0 3 1-31 * 1", "0 3 */2 * 1", "0 3 1 * 0-6", "0 3 1-15 * */2",
                              "0 3 1,15 * 5", "0 3 31 2 mon", "0 3 *,13 * fri"}) {
    for (int i = 0; i < 20; ++i) cases.push_back({pattern, maker.start()});
  }
  const std::vector<std::string> answers = reference(cases, zone_name);
  // Answers are matched to cases by position, so a missing line would shift all that follow it and
  // index past the end.
  ASSERT_EQ(answers.size(), cases.size());

  int mismatches = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    auto parsed = parse_cron(cases[i].pattern);
    ASSERT_TRUE(parsed.has_value()) << cases[i].pattern << ": " << parsed.error();
    const std::optional<std::time_t> ours = next_cron_occurrence(*parsed, cases[i].start);
    const std::string text = ours ? std::to_string(*ours) : "none";
    // Every mismatch is counted but only the first ten are printed, which keeps a general failure
    // readable. The total is checked after the loop.
    if (text != answers[i] && ++mismatches <= 10) {
      ADD_FAILURE() << "\"" << cases[i].pattern << "\" after " << cases[i].start << ": " << text
                    << ", croniter " << answers[i];
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// The two zones change on different dates and at different local hours, so each reaches cases the
// other does not.
INSTANTIATE_TEST_SUITE_P(Zones, CronReference,
                         ::testing::Values("Europe/Berlin", "America/New_York"));

}  // namespace
}  // namespace tess

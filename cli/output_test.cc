/*
 * Captures stdout and stderr around calls to the printers and compares the full text, so a change
 * in spacing, key order or float form makes a test fail.
 */
#include "cli/output.h"

#include <cmath>

#include <gtest/gtest.h>

namespace tess {
namespace {

TEST(PrintJson, PrettyWithTwoSpacesOnlyUnderJson) {
  Json value;
  value["b"] = 1;
  value["a"] = Json::array();
  value["c"] = Json::object();
  value["d"] = strings_to_json_array({"x", "y"});
  testing::internal::CaptureStdout();
  // Both calls share one capture: the single document expected below also shows that the call
  // without json wrote nothing.
  print_json({.json = true}, value);
  print_json({.json = false}, value);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "{\n  \"b\": 1,\n  \"a\": [],\n  \"c\": {},\n  \"d\": [\n    \"x\",\n    \"y\"\n  ]\n}\n");
}

TEST(PrintJson, NestedValuesAndFloats) {
  Json value;
  value["o"]["k"] = Json::array({1, "t\n", nullptr, true});
  value["e"] = Json::object();
  EXPECT_EQ(pretty_json(value),
            "{\n  \"o\": {\n    \"k\": [\n      1,\n      \"t\\n\",\n      null,\n      true\n    ]\n  },\n"
            "  \"e\": {}\n}");
  // The change to exponent form lies between 0.00001 and 0.000001 for small numbers and between
  // 1e15 and 1.5e16 for large ones. NaN has no JSON number form and becomes null.
  const std::pair<double, const char*> floats[] = {
      {0.05, "0.05"},   {80.0, "80.0"},   {0.0, "0.0"},       {-0.0, "-0.0"},
      {0.00001, "0.00001"}, {0.000001, "1e-6"}, {1e15, "1000000000000000.0"}, {1.5e16, "1.5e+16"},
      {std::nan(""), "null"},
  };
  for (const auto& [number, text] : floats) EXPECT_EQ(pretty_json(Json::array({number})), std::string("[\n  ") + text + "\n]");
}

TEST(PrintJson, ReplacesInvalidUtf8) {
  // The lone byte 0xFF turns into U+FFFD, the bytes EF BF BD, instead of making the dump throw.
  EXPECT_EQ(pretty_json(Json("a\xff")), "\"a\xef\xbf\xbd\"");
}

TEST(ReportError, StderrAlwaysAndCompactObjectUnderJson) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // quiet is set too, and it holds back neither the stderr line nor the JSON object.
  EXPECT_EQ(report_error({.json = true, .quiet = true}, 3, "it \"failed\""), 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: it \"failed\"\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "{\"error\":\"it \\\"failed\\\"\",\"exit_code\":3}\n");
}

TEST(PrintLine, SilentUnderJsonOrQuiet) {
  testing::internal::CaptureStdout();
  print_line({}, "shown");
  print_line({.json = true}, "hidden");
  print_line_owned({.json = false, .quiet = true}, "hidden");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "shown\n");
}

}  // namespace
}  // namespace tess

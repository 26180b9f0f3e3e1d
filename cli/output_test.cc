#include "cli/output.h"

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
  print_json({.json = true}, value);
  print_json({.json = false}, value);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "{\n  \"b\": 1,\n  \"a\": [],\n  \"c\": {},\n  \"d\": [\n    \"x\",\n    \"y\"\n  ]\n}\n");
}

TEST(PrintJson, ReplacesInvalidUtf8) {
  EXPECT_EQ(pretty_json(Json("a\xff")), "\"a\xef\xbf\xbd\"");
}

TEST(ReportError, StderrAlwaysAndCompactObjectUnderJson) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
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

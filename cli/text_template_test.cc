#include "cli/text_template.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

TEST(FillTemplate, ReplacesEachPlaceholderOnce) {
  EXPECT_EQ(fill_template("User=@user@\nGroup=@group@\n", {{"user", "www"}, {"group", "web"}}),
            "User=www\nGroup=web\n");
  // An inserted value is never read as a template: a path holding "@user@"
  // stays as it is.
  EXPECT_EQ(fill_template("@a@ @b@", {{"a", "@b@"}, {"b", "x"}}), "@b@ x");
  // An "@" of the text that names no value is kept.
  EXPECT_EQ(fill_template("mail@host @a@ @ end@", {{"a", "1"}}), "mail@host 1 @ end@");
}

}  // namespace
}  // namespace tess

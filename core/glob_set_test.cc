/*
 * Checks glob translation, matching, error texts and size limits through the public functions.
 * Tables pair patterns with paths or faults, and separate tests cover the limits of a list and a
 * pattern that is hard for backtracking matchers. Sets ignore case by default while compile_glob
 * respects it, so expectations on upper and lower case depend on which of the two a test calls.
 */
#include "core/glob_set.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

TEST(GlobSet, Matching) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"*.png", "a/b/c.png", true},  // a star crosses "/"
      {"*.PNG", "a/b/c.png", true},  // the set ignores case
      {"private/*", "private/a/b.jpg", true},
      {"private/*", "public/a.jpg", false},
      {"**/thumbs/*", "thumbs/a.jpg", true},
      {"**/thumbs/*", "x/y/thumbs/a.jpg", true},
      {"**/thumbs/*", "xthumbs/a.jpg", false},
      {"a/**/b.jpg", "a/b.jpg", true},
      {"a/**/b.jpg", "a/x/y/b.jpg", true},
      {"a/**", "a/x/y", true},
      {"a/**", "a", false},
      {"**", "anything/at/all", true},
      {"?.jpg", "a.jpg", true},
      {"?.jpg", "ab.jpg", false},
      {"[abc].jpg", "b.jpg", true},
      {"[abc].jpg", "d.jpg", false},
      {"[a-c].jpg", "B.jpg", true},
      {"[!a].jpg", "b.jpg", true},
      {"[!a].jpg", "a.jpg", false},
      {"[^a].jpg", "a.jpg", false},
      {"[]].jpg", "].jpg", true},
      {"[a-].jpg", "-.jpg", true},
      {"*.{jpg,png}", "x/y.png", true},
      {"*.{jpg,png}", "x/y.gif", false},
      {"{a,b}/*", "b/c", true},
      {"private\\*", "private/x.jpg", true},  // backslashes read as "/"
      {"private/*", "private\\x.jpg", true},
      {"a.b(c)+$^.jpg", "a.b(c)+$^.jpg", true},
      {"a.jpg", "aXjpg", false},
      {"caf\xc3\xa9/*", "CAF\xc3\x89/x.jpg", true},
      {"a,b", "a,b", true},
  };
  for (const Case& c : cases) {
    // A set of one pattern, built with the default options, which ignore case.
    auto set = GlobSet::build({c.pattern});
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(set->matches(c.path), c.matches) << c.pattern << " ~ " << c.path;
  }
}

TEST(GlobSet, SeveralPatternsAndEmpty) {
  auto set = GlobSet::build({"*.gif", "private/**"});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->size(), 2u);
  EXPECT_TRUE(set->matches("a.gif"));
  EXPECT_TRUE(set->matches("private/x.jpg"));
  EXPECT_FALSE(set->matches("public/x.jpg"));
  // An empty list is a valid set, not an error, and matches nothing, not even the empty path.
  auto empty = GlobSet::build({});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->matches("a.jpg"));
  EXPECT_FALSE(empty->matches(""));
}

TEST(CompileGlob, CaseSensitiveByDefault) {
  auto glob = compile_glob("*.PNG");
  ASSERT_TRUE(glob);
  EXPECT_FALSE(glob->matches("a.png"));
  EXPECT_TRUE(glob->matches("a.PNG"));
}

TEST(CompileGlob, Errors) {
  // The last three rows break the component rule in different places: before the stars, after
  // them, and by a third star.
  const std::pair<const char*, const char*> cases[] = {
      {"[abc", "unclosed character class; missing ']'"},
      {"[z-a]", "invalid range; 'z' > 'a'"},
      {"a}", "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)"},
      {"{a,b", "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"},
      {"{a,{b,c}}", "nested alternate groups are not allowed"},
      {"a**", "invalid use of **; must be one path component"},
      {"**a/b", "invalid use of **; must be one path component"},
      {"a/***", "invalid use of **; must be one path component"},
  };
  for (auto [pattern, fault] : cases) {
    auto glob = compile_glob(pattern);
    ASSERT_FALSE(glob) << pattern;
    EXPECT_EQ(glob.error(), "error parsing glob '" + std::string(pattern) + "': " + fault);
  }
  // Two of the patterns are faulty; the error must be that of the earlier one, and the valid first
  // pattern does not rescue the set.
  auto set = GlobSet::build({"*.jpg", "[z-a]", "{"});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "error parsing glob '[z-a]': invalid range; 'z' > 'a'");
}

TEST(GlobSet, ListsPastTheBoundAreRefusedBeforeCompiling) {
  EXPECT_TRUE(fits_glob_set(std::vector<std::string>(kMaxGlobSetPatterns, "a")));
  // The strings are empty, so the count alone causes the refusal.
  EXPECT_FALSE(fits_glob_set(std::vector<std::string>(kMaxGlobSetPatterns + 1, "")));
  // 262143 bytes plus 1 exactly reach the limit; the next line goes one byte over it.
  EXPECT_TRUE(fits_glob_set({std::string(kMaxGlobSetBytes - 1, 'k'), "k"}));
  EXPECT_FALSE(fits_glob_set({std::string(kMaxGlobSetBytes, 'k'), "k"}));

  // A million patterns took RE2 many seconds and printed its own log lines.
  std::vector<std::string> million;
  for (int i = 0; i < 1000000; ++i) million.push_back("*" + std::to_string(i) + "*");
  // Capturing must begin before build(), or output written during it would be missed.
  testing::internal::CaptureStderr();
  auto set = GlobSet::build(million);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "glob set too large to compile");
}

TEST(GlobSet, LongNamesMatchInLinearTime) {
  // A pattern that makes backtracking matchers explode.
  auto set = GlobSet::build({"*a*a*a*a*a*a*a*a*a*a*b"});
  ASSERT_TRUE(set);
  // The path has no "b", so a backtracking matcher would try a vast number of ways to share out
  // the letters. As running out of memory counts as a match, false also shows that the search
  // completed.
  EXPECT_FALSE(set->matches(std::string(20000, 'a')));
}

}  // namespace
}  // namespace tess

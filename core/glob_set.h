// Glob patterns of relative paths ("exclude"), compiled to regular
// expressions and matched together with RE2::Set in time linear in the path.
// Syntax: "?", "*" (also across "/"), "**" as a whole path component, classes
// "[abc]", "[a-z]", "[!a]" / "[^a]", alternatives "{a,b}" (not nested);
// backslashes read as "/".
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}  // namespace re2

namespace tess {

struct GlobOptions {
  bool case_insensitive = false;
};

// One compiled pattern.
class Glob {
 public:
  const std::string& pattern() const { return pattern_; }
  // The anchored regular expression the pattern was translated to.
  const std::string& regex() const { return regex_; }
  bool matches(std::string_view path) const;

 private:
  friend std::expected<Glob, std::string> compile_glob(std::string_view, GlobOptions);
  std::string pattern_;
  std::string regex_;
  std::shared_ptr<const re2::RE2> re_;
};

// Compiles a pattern; the error text reads "error parsing glob '<pattern>': <fault>".
std::expected<Glob, std::string> compile_glob(std::string_view pattern, GlobOptions options = {});

// The largest pattern list a set takes: RE2 compiles one of this size in
// about a second, while a list of a million patterns takes it many seconds
// and makes it log to standard error. build() refuses a longer list before
// compiling anything, with kGlobSetTooLarge.
inline constexpr size_t kMaxGlobSetPatterns = 16384;
inline constexpr size_t kMaxGlobSetBytes = 262144;  // the patterns' lengths added up
inline constexpr std::string_view kGlobSetTooLarge = "glob set too large to compile";
bool fits_glob_set(const std::vector<std::string>& patterns);

// Several patterns matched at once. An empty set matches nothing.
class GlobSet {
 public:
  GlobSet();
  ~GlobSet();
  GlobSet(GlobSet&&) noexcept;
  GlobSet& operator=(GlobSet&&) noexcept;

  // Compiles every pattern with `options`. The first pattern that fails
  // gives its error text: no pattern is ever dropped silently.
  static std::expected<GlobSet, std::string> build(const std::vector<std::string>& patterns,
                                                   GlobOptions options = {.case_insensitive = true});

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  // Whether any pattern matches the whole path ("/" separated; backslashes
  // are read as "/"). A path the matcher runs out of memory on counts as
  // matched, so an exclusion never fails open.
  bool matches(std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  size_t count_ = 0;
};

}  // namespace tess

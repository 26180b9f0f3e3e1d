/*
 * Translates globs into regular expressions and matches whole paths against them, one at a time or
 * as a set. A pattern is decoded into code points, translated piece by piece and compiled by RE2;
 * a set compiles each pattern alone first, for a precise error, and then adds its expression to
 * one RE2::Set. Patterns and paths both have backslashes turned into slashes, so the two sides
 * agree on the separator. Faults travel back as text in std::expected.
 */
#include "core/glob_set.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <cstdio>

#include "core/utf8.h"

namespace tess {
namespace {

// Translates a glob into the body of an anchored regular expression.
class GlobTranslator {
 public:
  // Works on code points rather than bytes, so "?" takes one whole character and class ranges
  // compare characters. Backslashes become slashes before translation, so a backslash cannot
  // escape a special character.
  explicit GlobTranslator(std::string_view pattern) {
    for (size_t pos = 0; pos < pattern.size();) {
      char32_t c = decode_utf8(pattern, pos);
      chars_.push_back(c == U'\\' ? U'/' : c);
    }
  }

  // The regular expression, or the fault (without the pattern around it).
  std::expected<std::string, std::string> translate() {
    // Lets "." match a line break too, so "*" and "?" also cover names that contain one.
    std::string out = "(?s)";
    bool in_group = false;
    for (i_ = 0; i_ < chars_.size(); ++i_) {
      const char32_t c = chars_[i_];
      switch (c) {
        case U'?': out += "."; break;
        case U'*': {
          auto star = translate_star(in_group);
          if (!star) return star;
          out += *star;
          break;
        }
        case U'[': {
          auto cls = translate_class();
          if (!cls) return cls;
          out += *cls;
          break;
        }
        case U'{':
          if (in_group) return std::unexpected("nested alternate groups are not allowed");
          in_group = true;
          out += "(?:";
          break;
        case U'}':
          if (!in_group) return std::unexpected("unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)");
          in_group = false;
          out += ")";
          break;
        case U',':
          // A comma separates alternatives only inside braces: "*.{jpg,png}" becomes
          // "(?s).*\x{2e}(?:jpg|png)", while "a,b" keeps a literal comma.
          out += in_group ? "|" : ",";
          break;
        default:
          append_literal(out, c);
      }
    }
    if (in_group) return std::unexpected("unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)");
    return out;
  }

 private:
  // Positions past the end count as boundaries. Inside a group the comma and braces do too, so
  // "{**,a}" is accepted.
  bool is_boundary(size_t index, bool in_group) const {
    if (index >= chars_.size()) return true;
    const char32_t c = chars_[index];
    return c == U'/' || (in_group && (c == U',' || c == U'{' || c == U'}'));
  }

  // "*" crosses "/"; "**" must be a whole path component.
  std::expected<std::string, std::string> translate_star(bool in_group) {
    if (i_ + 1 >= chars_.size() || chars_[i_ + 1] != U'*') return ".*";
    // The test for index 0 has to come first, since i_ - 1 would wrap around there.
    const bool starts = i_ == 0 || is_boundary(i_ - 1, in_group);
    // Looks at the character after both stars, which also rejects "***".
    const bool ends = is_boundary(i_ + 2, in_group);
    if (!starts || !ends) return std::unexpected("invalid use of **; must be one path component");
    // Leaves i_ on the last character consumed, as the loop in translate() steps past it.
    ++i_;
    if (i_ + 1 < chars_.size() && chars_[i_ + 1] == U'/') {
      // "**/" matches no directory or any run of them.
      ++i_;
      return "(?:.*/)?";
    }
    return ".*";
  }

  // Starts with i_ on "[" and, on success, leaves it on the closing "]". Braces, commas and stars
  // in between never reach translate(), which is why "[{]" stands for a literal brace.
  std::expected<std::string, std::string> translate_class() {
    size_t j = i_ + 1;
    std::string out = "[";
    if (j < chars_.size() && (chars_[j] == U'!' || chars_[j] == U'^')) {
      out += '^';
      ++j;
    }
    // A "]" in first place, also after "!" or "^", is a member and does not close the class: "[]]"
    // matches "]".
    bool first = true;
    for (; j < chars_.size(); ++j) {
      char32_t c = chars_[j];
      if (c == U']' && !first) {
        i_ = j;
        return out + "]";
      }
      first = false;
      // A dash forms a range only when an end other than "]" follows, so "[a-]" holds "a" and "-".
      if (j + 2 < chars_.size() && chars_[j + 1] == U'-' && chars_[j + 2] != U']') {
        const char32_t end = chars_[j + 2];
        if (end < c) {
          std::string a, b;
          append_utf8(a, c);
          append_utf8(b, end);
          return std::unexpected("invalid range; '" + a + "' > '" + b + "'");
        }
        out += hex_escape(c) + "-" + hex_escape(end);
        j += 2;
      } else {
        // The hex form strips "^", "]" and "-" of their meaning inside an RE2 class.
        out += hex_escape(c);
      }
    }
    return std::unexpected("unclosed character class; missing ']'");
  }

  static std::string hex_escape(char32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned>(c));
    return buf;
  }

  static void append_literal(std::string& out, char32_t c) {
    // Letters and digits go out as they are; everything else is escaped, so no regular expression
    // operator slips through from the pattern.
    const bool plain = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += hex_escape(c);
    }
  }

  std::vector<char32_t> chars_;
  size_t i_ = 0;
};

std::string glob_error(std::string_view pattern, std::string_view fault) {
  return "error parsing glob '" + std::string(pattern) + "': " + std::string(fault);
}

RE2::Options regex_options(GlobOptions options) {
  RE2::Options re_options;
  re_options.set_case_sensitive(!options.case_insensitive);
  // Faults are returned to the caller as text, so RE2 need not log them as well.
  re_options.set_log_errors(false);
  return re_options;
}

std::string with_slashes(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

}  // namespace

bool Glob::matches(std::string_view path) const {
  return RE2::FullMatch(with_slashes(path), *re_);
}

std::expected<Glob, std::string> compile_glob(std::string_view pattern, GlobOptions options) {
  auto regex = GlobTranslator(pattern).translate();
  if (!regex) return std::unexpected(glob_error(pattern, regex.error()));
  // Held by shared_ptr, so copies of a Glob share one compiled expression.
  auto re = std::make_shared<const RE2>(*regex, regex_options(options));
  if (!re->ok()) return std::unexpected(glob_error(pattern, re->error()));
  Glob glob;
  glob.pattern_ = std::string(pattern);
  glob.regex_ = std::move(*regex);
  glob.re_ = std::move(re);
  return glob;
}

struct GlobSet::Impl {
  // Anchoring at both ends gives the set the same whole-path rule as FullMatch in Glob.
  explicit Impl(GlobOptions options) : set(regex_options(options), RE2::ANCHOR_BOTH) {}
  RE2::Set set;
};

// Defaulted here rather than in the class, because unique_ptr needs the complete Impl to destroy
// it.
GlobSet::GlobSet() = default;
GlobSet::~GlobSet() = default;
GlobSet::GlobSet(GlobSet&&) noexcept = default;
GlobSet& GlobSet::operator=(GlobSet&&) noexcept = default;

// Both limits are inclusive. The bytes counted are those of the globs, not of the longer
// expressions made from them.
bool fits_glob_set(const std::vector<std::string>& patterns) {
  if (patterns.size() > kMaxGlobSetPatterns) return false;
  size_t bytes = 0;
  for (const std::string& pattern : patterns) bytes += pattern.size();
  return bytes <= kMaxGlobSetBytes;
}

std::expected<GlobSet, std::string> GlobSet::build(const std::vector<std::string>& patterns,
                                                   GlobOptions options) {
  GlobSet set;
  // An empty set has no Impl; its count of zero keeps matches() from touching it.
  if (patterns.empty()) return set;
  if (!fits_glob_set(patterns)) return std::unexpected(std::string(kGlobSetTooLarge));
  set.impl_ = std::make_unique<Impl>(options);
  for (const std::string& pattern : patterns) {
    auto glob = compile_glob(pattern, options);
    if (!glob) return std::unexpected(glob.error());
    std::string error;
    // Add returns the index of the pattern, or a negative number when it cannot parse the
    // expression.
    if (set.impl_->set.Add(glob->regex(), &error) < 0) return std::unexpected(glob_error(pattern, error));
  }
  // RE2::Set must be compiled after the last Add and before the first Match.
  if (!set.impl_->set.Compile()) return std::unexpected(std::string(kGlobSetTooLarge));
  set.count_ = patterns.size();
  return set;
}

bool GlobSet::matches(std::string_view path) const {
  if (count_ == 0) return false;
  RE2::Set::ErrorInfo error{};
  // Match returns false both for no match and for a failure; the error kind tells them apart, and
  // a failure counts as a match. The null vector asks just whether something matched, not which
  // pattern.
  return impl_->set.Match(with_slashes(path), nullptr, &error) ||
         error.kind != RE2::Set::kNoError;
}

}  // namespace tess

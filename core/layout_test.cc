/*
 * Tests keys, paths and the site filter mostly through tables of inputs and expected results, with
 * the input printed when a row fails. Paths are only taken apart and compared as text, so none of
 * the directories named here has to exist. The filter tests mostly start from site_config, which
 * puts the cache and state directories inside root so that their exclusion can be seen.
 */
#include "core/layout.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

namespace fs = std::filesystem;

struct KeyCase {
  std::string text;
  std::optional<KeyError> error;  // none: accepted
};

// Many refused rows have a near miss that must pass: "Com1.gif" against "COM10.jpg", "CON.jpg"
// against "CONSOLE.jpg", "photo~1.jpg" against "a~b.jpg". A change that widens or narrows a rule
// should fail on one side of such a pair.
TEST(SourceKeyTest, ParseAcceptsAndRefuses) {
  const std::vector<KeyCase> cases = {
      {"a/b.jpg", std::nullopt},
      {"", KeyError::Empty},
      {"a//b.jpg", KeyError::NotPlain},
      {"/a.jpg", KeyError::NotPlain},
      {"a/", KeyError::NotPlain},
      {"a/../b.jpg", KeyError::NotPlain},
      {"./b.jpg", KeyError::NotPlain},
      {"a\\b.jpg", KeyError::NotPlain},
      {"CON.jpg", KeyError::Unsafe},
      {"con .png", KeyError::Unsafe},
      {"Com1.gif", KeyError::Unsafe},
      {"LPT0.jpg", KeyError::Unsafe},
      {"COM\u00B9.jpg", KeyError::Unsafe},
      {"lpt\u00B3.jpg", KeyError::Unsafe},
      {"CONOUT$.png", KeyError::Unsafe},
      {"conin$", KeyError::Unsafe},
      {"dir/nul", KeyError::Unsafe},
      {"COM10.jpg", std::nullopt},
      {"CONSOLE.jpg", std::nullopt},
      {"CONCERT.jpg", std::nullopt},
      {"CONIN$1.jpg", std::nullopt},
      {"COM.jpg", std::nullopt},
      {"LPT.jpg", std::nullopt},
      {".jpg", std::nullopt},
      {"photo~1.jpg", KeyError::Unsafe},
      {"a~b.jpg", std::nullopt},
      {"~.jpg", std::nullopt},
      {"a.jpg ", KeyError::Unsafe},
      {"a.jpg.", KeyError::Unsafe},
      {"dir./a.jpg", KeyError::Unsafe},
      {"a b.jpg", std::nullopt},
      {"a\u0085.jpg", KeyError::Unsafe},
      {"a\t.jpg", KeyError::Unsafe},
      {"a\x7f.jpg", KeyError::Unsafe},
      {"caf\u00e9/\u00fcber.jpg", std::nullopt},
      {"\u00a0x.jpg", std::nullopt},
      {"a?.jpg", KeyError::Unsafe},
      {"a*.jpg", KeyError::Unsafe},
      {"a:b.jpg", KeyError::Unsafe},
      {"a\".jpg", KeyError::Unsafe},
      {"a<.jpg", KeyError::Unsafe},
      {"a>.jpg", KeyError::Unsafe},
      {"a|.jpg", KeyError::Unsafe},
      {"a\xff.jpg", KeyError::NotUtf8},
      // Within a component the first fault decides; components go left to right.
      {"a\x01\xff.jpg", KeyError::Unsafe},
      {"a\xff\x01.jpg", KeyError::NotUtf8},
      {"a?\xff.jpg", KeyError::NotUtf8},
      {"a\x01\\b.jpg", KeyError::NotPlain},
      {"a\xff/b?.jpg", KeyError::NotUtf8},
      {"a?/b\xff.jpg", KeyError::Unsafe},
      {"\u00e9t\u00e9/CONSOLE.jpg", std::nullopt},
  };
  for (const KeyCase& c : cases) {
    const auto key = parse_source_key(c.text);
    if (c.error) {
      // This has to be an ASSERT: calling error() on an accepted key is undefined, so the test
      // must stop before the next line.
      ASSERT_FALSE(key.has_value()) << c.text;
      EXPECT_EQ(key.error(), *c.error) << c.text;
    } else {
      ASSERT_TRUE(key.has_value()) << c.text;
      EXPECT_EQ(key->text(), c.text);
    }
  }
}

TEST(SourceKeyTest, MakeFromPath) {
  EXPECT_EQ(make_source_key("/srv/www", "/srv/www/a/b.jpg")->text(), "a/b.jpg");
  // A path may hold a trailing slash, a doubled slash or a "." that splitting drops, whereas
  // parse_source_key refuses the same things in a text.
  EXPECT_EQ(make_source_key("/srv/www/", "/srv/www//a/./b.jpg")->text(), "a/b.jpg");
  EXPECT_EQ(make_source_key("/srv/www", "/srv/www").error(), KeyError::Empty);
  EXPECT_EQ(make_source_key("/srv/www", "/srv/www/.").error(), KeyError::Empty);
  EXPECT_EQ(make_source_key("/srv/www", "/srv/www2/a.jpg").error(), KeyError::OutsideRoot);
  EXPECT_EQ(make_source_key("/srv/www", "relative/a.jpg").error(), KeyError::OutsideRoot);
  // The path begins with root's components, so it is not OutsideRoot; the ".." left after them is
  // refused rather than resolved.
  EXPECT_EQ(make_source_key("/srv/www", "/srv/www/../a.jpg").error(), KeyError::NotPlain);
  EXPECT_EQ(make_source_key("/srv/www", "/srv/www/a\\b.jpg").error(), KeyError::NotPlain);
  EXPECT_EQ(make_source_key("/srv/www", "/srv/www/a\xff.jpg").error(), KeyError::NotUtf8);
  EXPECT_EQ(make_source_key("/srv/www", "/srv/www/CON.jpg").error(), KeyError::Unsafe);
}

// The platform is passed in, so Windows splitting is tested on other systems too. Both slashes
// separate components there, and the two spellings must give one key.
TEST(SourceKeyTest, MakeFromWindowsPath) {
  const auto mixed = make_source_key("C:\\site", "C:\\site\\a/b\\c.jpg", Platform::Windows);
  const auto plain = make_source_key("C:\\site", "C:\\site\\a\\b\\c.jpg", Platform::Windows);
  ASSERT_TRUE(mixed && plain);
  EXPECT_EQ(mixed->text(), "a/b/c.jpg");
  EXPECT_EQ(plain->text(), "a/b/c.jpg");
}

TEST(LayoutTest, VariantAndMarkerPaths) {
  const SourceKey key = *parse_source_key("a/b.jpg");
  // The format's suffix is appended and the original's extension stays, so "b.jpg" and "b.png" in
  // one directory get different variants.
  EXPECT_EQ(variant_path(key, "/c", VariantFormat::Webp), fs::path("/c/a/b.jpg.webp"));
  EXPECT_EQ(variant_path(key, "/c", VariantFormat::Avif), fs::path("/c/a/b.jpg.avif"));
  EXPECT_EQ(marker_path(key, "/c", VariantFormat::Avif), fs::path("/c/a/b.jpg.avif.none"));
  EXPECT_EQ(marker_path(key, "/c", VariantFormat::Webp), fs::path("/c/a/b.jpg.webp.none"));
  EXPECT_EQ(source_path(key, "/srv/www"), fs::path("/srv/www/a/b.jpg"));
  EXPECT_EQ(format_name(VariantFormat::Webp), "webp");
  EXPECT_EQ(format_name(VariantFormat::Avif), "avif");
}

TEST(LayoutTest, FindSourceExtension) {
  // Two underscores and these 40 digits make the 42 characters that a resize suffix needs after
  // "{q}/"; with a single underscore the rest has 41 and nothing is cut.
  const std::string hex40(40, 'a');
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a/b.jpg", "jpg"},
      {"b.tar.gz", "gz"},
      {".jpg", std::nullopt},
      {"..jpg", "jpg"},
      {"dir.d/name", std::nullopt},
      {"img/a.jpg{q}/w100__" + hex40, "jpg"},
      {"img/a.jpg{q}/w100__" + std::string(39, 'a') + "F", "jpg"},
      {"a.png{q}/__" + hex40, "png"},
      {"{q}/__" + hex40, std::nullopt},
      {"img/a.jpg{q}/_" + hex40, std::nullopt},               // rest shorter than 42
      {"img/a.jpg{q}/w__" + std::string(39, 'a') + "g", std::nullopt},  // g is no hex digit
  };
  for (const auto& [text, expected] : cases) {
    const auto key = parse_source_key(text);
    ASSERT_TRUE(key) << text;
    const auto found = find_source_extension(*key);
    // The view found points into key's text, so it is copied to a string and compared while key is
    // alive.
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, expected) << text;
  }
}

TEST(LayoutTest, RestWithSlashDoesNotCut) {
  // The rest after the last "{q}/" never holds "/": the last component decides.
  const auto key = parse_source_key("a.jpg{q}/x/w__" + std::string(40, '0'));
  ASSERT_TRUE(key);
  // The underscores and digits are where a resize suffix has them, so only the "/" in "x/w__0..."
  // prevents the cut. The last component then has no full stop and gives no extension.
  EXPECT_FALSE(find_source_extension(*key));
}

TEST(LayoutTest, CachedOriginalName) {
  const std::vector<std::string> extensions = {"jpg", "png"};
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"B.JPG.webp", "B.JPG"},
      {"B.JPG.webp.none", "B.JPG"},
      {"b.png.AVIF", "b.png"},
      {"b.png.avif.NONE", "b.png"},
      {"b.tiff.webp", std::nullopt},
      {"b.webp", std::nullopt},
      {"b.jpg.none", std::nullopt},
      {"b.jpg", std::nullopt},
  };
  // "b.jpg.none" gives nothing because ".none" counts only after a format's suffix, and
  // "b.tiff.webp" because tiff is not in the list.
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(cached_original_name(name, extensions), expected) << name;
  }
}

// "JPG" and "*.PNG" are in upper case to show that case is ignored. PNG is both configured and
// excluded, so a refused "c.png" shows the pattern at work and not the extension list.
Config site_config() {
  Config config;
  config.root = "/srv/www";
  config.cache_dir = "/srv/www/tessaline";
  config.state_dir = "/srv/www/private/state";
  config.extensions = {"JPG", "png"};
  config.exclude = {"*.PNG", "private-*/**"};
  return config;
}

TEST(SourceFilterTest, BuildFromConfig) {
  const SourceFilter filter = build_source_filter(site_config());
  EXPECT_EQ(filter.extensions, (std::vector<std::string>{"jpg", "png"}));
  EXPECT_EQ(filter.cache_dir_relative, fs::path("tessaline"));
  EXPECT_EQ(filter.state_dir_relative, fs::path("private/state"));
  EXPECT_EQ(filter.exclude.size(), 2u);

  // One directory lies elsewhere and the other in "/srv/www2", which shares root's text but not
  // its last component. Neither may get a relative path, or keys below root would be refused by
  // mistake.
  Config outside = site_config();
  outside.cache_dir = "/var/cache/tessaline";
  outside.state_dir = "/srv/www2/state";
  outside.exclude = {};
  const SourceFilter other = build_source_filter(outside);
  EXPECT_FALSE(other.cache_dir_relative);
  EXPECT_FALSE(other.state_dir_relative);
  EXPECT_TRUE(other.exclude.empty());
}

TEST(SourceFilterTest, PatternsThatCannotBeBuiltRefuseEveryKey) {
  Config config = site_config();
  config.exclude = {"[", "*.gif"};
  const SourceFilter filter = build_source_filter(config);
  ASSERT_TRUE(filter.exclude_failure);
  EXPECT_TRUE(filter.exclude_failure->starts_with("exclude: error parsing glob '['"))
      << *filter.exclude_failure;
  // Neither pattern names "a.jpg", yet it is refused too: one bad pattern disables the whole
  // filter, and the valid "*.gif" beside it is not applied alone.
  for (const char* key : {"a.jpg", "private-a/x.jpg", "b.png"}) {
    EXPECT_FALSE(accepts_source_key(filter, *parse_source_key(key))) << key;
  }
  EXPECT_FALSE(build_source_filter(site_config()).exclude_failure);
}

TEST(SourceFilterTest, AcceptsSourceKey) {
  const SourceFilter filter = build_source_filter(site_config());
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a/b.jpg", true},
      {"A.JPG", true},
      {"a/b.jpeg", false},  // not configured
      {"a/b", false},
      {"a/b/c.png", false},  // excluded: case ignored, star crosses "/"
      {"a/.hidden.jpg", false},
      {".git/a.jpg", false},
      {".b.jpg.webp.4242.7123456789.tmp", false},
      {"tessaline/x.jpg", false},
      {"tessaline2/x.jpg", true},
      {"private/state/x.jpg", false},
      {"private/x.jpg", true},
      {"private-a/x.jpg", false},
  };
  // "tessaline2/x.jpg" and "private/x.jpg" must be accepted: the first only shares the beginning
  // of a name with the cache directory, the second lies above the state directory.
  for (const auto& [text, accepted] : cases) {
    EXPECT_EQ(accepts_source_key(filter, *parse_source_key(text)), accepted) << text;
  }
  SourceFilter none = build_source_filter(site_config());
  // An empty list accepts nothing; it does not mean that the extension is left unchecked.
  none.extensions.clear();
  EXPECT_FALSE(accepts_source_key(none, *parse_source_key("a.jpg")));
}

// "private" has to be walked because only "private/state" below it is left out, and "private-a"
// because patterns apply to keys, not directories. The empty text is root itself.
TEST(SourceFilterTest, SkipsDirectory) {
  const SourceFilter filter = build_source_filter(site_config());
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},           {".git", true},           {"a/.thumbs", true},
      {"tessaline", true},   {"tessaline/a", true},    {"tessaline2", false},
      {"private/state", true}, {"private", false},     {"private-a", false},
  };
  for (const auto& [dir, skipped] : cases) {
    EXPECT_EQ(skips_directory(filter, dir), skipped) << dir;
  }
}

TEST(SourceFilterTest, HasImageExtension) {
  Config config;
  // The list is used here as configured, without the lower-casing of build_source_filter, so the
  // comparison itself has to ignore case on both sides.
  config.extensions = {"JPG"};
  EXPECT_TRUE(has_image_extension(config, "jpg"));
  EXPECT_TRUE(has_image_extension(config, "Jpg"));
  EXPECT_FALSE(has_image_extension(config, "jpeg"));
  config.extensions = {};
  EXPECT_FALSE(has_image_extension(config, "jpg"));
}

}  // namespace
}  // namespace tess
